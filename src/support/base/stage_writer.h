// A writer that hands its bytes on to another writer on a thread of its own,
// so that the producer and the consumer of a byte stream work at once.
//
// Bytes are gathered into blocks; a full block is queued and a worker thread
// writes the queued blocks downstream in order. The queue is bounded, so a
// slow consumer holds the producer back instead of letting memory grow: at
// most (queued blocks + 2) blocks exist at once. A producer held back by a
// full queue goes on only once half of it has been written, and each side
// wakes the other only when the other waits, so that two stages of about the
// same speed hand blocks on in batches instead of waking each other for
// every block. The thread starts with the first full block, so a stream that
// never fills one costs no thread: its bytes go downstream on the caller's
// thread at Flush.
//
// After a downstream failure the queued blocks are dropped and every later
// call returns that first failure. Write and Flush are for one producer at a
// time; downstream is only ever written by one thread at a time, and every
// downstream write made before Flush returns happens before it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/base/error.h"
#include "support/base/io.h"

namespace support {

class StageWriter final : public Writer {
 public:
  static constexpr size_t kDefaultBlockBytes = 512 * 1024;
  static constexpr size_t kDefaultQueuedBlocks = 4;

  // `downstream` must outlive the writer; `name` names the thread.
  explicit StageWriter(Writer& downstream, std::string name = "stage",
                       size_t block_bytes = kDefaultBlockBytes,
                       size_t queued_blocks = kDefaultQueuedBlocks);
  // Writes the blocks already queued, drops a partly filled one (only Flush
  // hands that on) and joins the thread.
  ~StageWriter() override;
  StageWriter(const StageWriter&) = delete;
  StageWriter& operator=(const StageWriter&) = delete;

  // Write copies `data` in; it waits while the queue is full. Fails with
  // downstream's first failure, once that is known.
  Status Write(std::string_view data) override;
  // Flush hands on everything written so far and waits until downstream has
  // taken it; returns downstream's first failure.
  Status Flush();
  // The first downstream failure seen so far, without waiting.
  std::optional<Error> failure() const;

 private:
  void Queue(std::string block);
  void Loop();
  Status FailureStatus() const;  // with mu_ held

  Writer& downstream_;
  const std::string name_;
  const size_t block_bytes_;
  const size_t queued_blocks_;
  std::string current_;  // the producer's block being filled

  mutable std::mutex mu_;
  std::condition_variable room_;     // the producer waits here for a drained queue
  std::condition_variable work_;     // the thread waits here for a block
  std::condition_variable drained_;  // Flush waits here for the thread to finish
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // emptied blocks, kept for reuse
  bool busy_ = false;               // the thread is writing a block
  bool producer_waiting_ = false;
  bool thread_waiting_ = false;
  bool stopping_ = false;
  std::optional<Error> failure_;
  std::thread thread_;
};

}  // namespace support
