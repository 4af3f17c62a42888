// `find`: walker thread, worker threads, line output.
#include "cmd/find.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/handoff.h"
#include "lib/sys.h"
#include "lib/walk.h"

namespace collector {
namespace {

// Per-worker read buffer: the only memory digests need, whatever the file size.
constexpr size_t kReadBufferBytes = 256 * 1024;

struct Shared {
  Handoff<Entry> handoff;
  Hashing hashing;
  // Lines longer than the pipe's atomic size could interleave between
  // threads, so each line is written whole under this lock.
  std::mutex out_mu;
  std::atomic<bool> out_failed{false};
};

class Worker {
 public:
  explicit Worker(Shared& shared) : shared_(shared), buffer_(new char[kReadBufferBytes]) {}

  void Examine(const Entry& entry) {
    std::optional<std::string> line =
        FileObjectLine(entry, shared_.hashing, std::span<char>(buffer_.get(), kReadBufferBytes));
    if (!line) return;
    std::lock_guard lock(shared_.out_mu);
    if (!WriteAll(STDOUT_FILENO, *line)) shared_.out_failed = true;
  }

  void Loop() {
    while (std::optional<Entry> entry = shared_.handoff.Take()) Examine(*entry);
  }

 private:
  Shared& shared_;
  std::unique_ptr<char[]> buffer_;
};

void* WorkerMain(void* arg) {
  Worker(*static_cast<Shared*>(arg)).Loop();
  return nullptr;
}

}  // namespace

namespace {

// The walk keeps one descriptor open per level of depth: allow as many as
// the system lets this process have, so deep trees are not cut short.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int RunFind(const std::string& start, Hashing hashing) {
  RaiseDescriptorLimit();
  Shared shared;
  shared.hashing = hashing;
  // pthread_create reports failure instead of throwing; when the system
  // grants fewer threads the walk goes on with those, or without any.
  std::vector<pthread_t> threads;
  const unsigned wanted = WorkerCount();
  for (unsigned i = 0; i < wanted; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, WorkerMain, &shared) != 0) break;
    threads.push_back(t);
  }
  if (threads.empty()) {
    Worker inline_worker(shared);
    Walk(start, [&](Entry entry) { inline_worker.Examine(entry); });
  } else {
    Walk(start, [&](Entry entry) { shared.handoff.Put(std::move(entry)); });
  }
  shared.handoff.Close();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return shared.out_failed ? 1 : 0;
}

}  // namespace collector
