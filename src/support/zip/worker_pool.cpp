// Worker threads for the parallel compressor.
#include "support/zip/worker_pool.h"

#include <pthread.h>

#include "support/zip/parallel_deflate.h"

namespace support::zip {

// Starts threads that all run Loop and share the queue and stop flag under mu_. Submit adds a task
// and wakes one thread; the destructor sets the flag, wakes them all and joins.
WorkerPool::WorkerPool(unsigned workers) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Loop() {
  (void)pthread_setname_np(pthread_self(), "deflate");  // for top -H and perf
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set, so tasks queued before the destructor still
      // run.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  ReleaseWorkerDeflater();
}

}  // namespace support::zip
