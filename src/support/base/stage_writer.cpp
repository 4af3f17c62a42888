// StageWriter: a bounded queue of blocks between a producer and one worker thread.
#include "support/base/stage_writer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace support {

// Both sizes are raised to at least 1. With a block size of 0, Write would take no bytes per round
// and never finish.
StageWriter::StageWriter(Writer& downstream, std::string name, size_t block_bytes,
                         size_t queued_blocks)
    : downstream_(downstream),
      name_(std::move(name)),
      block_bytes_(std::max<size_t>(block_bytes, 1)),
      queued_blocks_(std::max<size_t>(queued_blocks, 1)) {}

StageWriter::~StageWriter() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the thread cannot miss it between testing its wait condition and going to
    // sleep.
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status StageWriter::FailureStatus() const {
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::optional<Error> StageWriter::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void StageWriter::Queue(std::string block) {
  std::unique_lock lock(mu_);
  if (queue_.size() >= queued_blocks_) {
    producer_waiting_ = true;
    // With 4 queued blocks the producer stops at 4 and goes on at 2; with 1 it waits for an empty
    // queue. A failure also ends the wait.
    room_.wait(lock, [&] { return failure_ || queue_.size() <= queued_blocks_ / 2; });
    producer_waiting_ = false;
  }
  // The block is dropped without a word here; Write and Flush report the failure afterwards.
  if (failure_) return;
  queue_.push_back(std::move(block));
  // Started with mu_ held, so Loop stops at its first lock until this call lets go, by which time
  // the block is queued.
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  if (thread_waiting_) work_.notify_one();
}

Status StageWriter::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return FailureStatus();
  }
  while (!data.empty()) {
    if (current_.capacity() < block_bytes_) current_.reserve(block_bytes_);
    const size_t take = std::min(block_bytes_ - current_.size(), data.size());
    current_.append(data.substr(0, take));
    data.remove_prefix(take);
    // A partly filled block stays in current_ for the next Write or Flush.
    if (current_.size() < block_bytes_) break;
    std::string next;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    Queue(std::exchange(current_, std::move(next)));
  }
  std::lock_guard lock(mu_);
  return FailureStatus();
}

Status StageWriter::Flush() {
  if (!current_.empty()) {
    bool idle;
    {
      std::lock_guard lock(mu_);
      // Only Queue starts the thread, and it runs on the producer's side, so the answer still
      // holds once the lock is released.
      idle = !thread_.joinable();
    }
    if (idle) {
      // Nothing runs downstream: the last bytes go on this thread.
      Status s = downstream_.Write(current_);
      current_.clear();
      std::lock_guard lock(mu_);
      if (!s && !failure_) failure_ = s.error();
      return FailureStatus();
    }
    Queue(std::exchange(current_, std::string()));
  }
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the last block leaves it before it is written, and busy_ covers
  // that time.
  drained_.wait(lock, [&] { return queue_.empty() && !busy_; });
  return FailureStatus();
}

void StageWriter::Loop() {
  // Named for top -H and perf; Linux allows 15 characters.
  (void)pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      drained_.notify_all();
      thread_waiting_ = true;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      thread_waiting_ = false;
    }
    // Still empty after the wait means stopping_ is set; blocks queued before that are written
    // first.
    if (queue_.empty()) return;
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    const bool write = !failure_;
    busy_ = true;
    // The downstream write runs unlocked, so the producer can go on queueing meanwhile.
    lock.unlock();
    Status s = write ? downstream_.Write(block) : Status();
    block.clear();
    lock.lock();
    busy_ = false;
    if (!s && !failure_) {
      failure_ = s.error();
      queue_.clear();
    }
    if (spare_.size() < queued_blocks_) spare_.push_back(std::move(block));
    // The same threshold as in Queue's wait; a different one could wake the producer for nothing
    // or leave it asleep.
    if (producer_waiting_ && (failure_ || queue_.size() <= queued_blocks_ / 2)) {
      room_.notify_one();
    }
  }
}

}  // namespace support
