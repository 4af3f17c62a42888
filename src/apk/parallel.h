// Spreading independent digest work over a few threads.
//
// Verification is one blocking call whose result does not depend on the
// schedule: each task writes only its own slot, and callers read the slots
// in order afterwards, so the first error reported is the same as in a
// sequential run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tarnwick::apk {

// Below this much work a thread costs more than it saves.
inline constexpr size_t kParallelMinBytes = 4 * 1024 * 1024;
inline constexpr unsigned kMaxThreads = 8;

// Runs task(0) ... task(n - 1), on worker threads when `work_bytes` is large
// enough, else on the calling thread. Returns when all have run.
inline void ParallelFor(size_t n, size_t work_bytes, const std::function<void(size_t)>& task) {
  unsigned threads =
      std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), kMaxThreads);
  if (work_bytes < kParallelMinBytes || n < 2 || threads < 2) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) task(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < std::min<size_t>(threads, n); ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

}  // namespace tarnwick::apk
