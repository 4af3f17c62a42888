// `find`: walker thread, worker threads, line output.
#include "cmd/find.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/handoff.h"
#include "lib/sys.h"
#include "lib/walk.h"

namespace collector {
namespace {

// Per-worker read buffer: the only memory digests need, whatever the file size.
constexpr size_t kReadBufferBytes = 256 * 1024;

}  // namespace

int RunFind(const std::string& start, Hashing hashing) {
  Handoff<Entry> handoff;
  // Lines longer than the pipe's atomic size could interleave between
  // threads, so each line is written whole under this lock.
  std::mutex out_mu;
  std::atomic<bool> out_failed{false};

  const unsigned workers = WorkerCount();
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
      while (std::optional<Entry> entry = handoff.Take()) {
        std::optional<std::string> line =
            FileObjectLine(*entry, hashing, std::span<char>(buffer.get(), kReadBufferBytes));
        if (!line) continue;
        std::lock_guard lock(out_mu);
        if (!WriteAll(STDOUT_FILENO, *line)) out_failed = true;
      }
    });
  }
  Walk(start, [&](Entry entry) { handoff.Put(std::move(entry)); });
  handoff.Close();
  for (std::thread& t : threads) t.join();
  return out_failed ? 1 : 0;
}

}  // namespace collector
