// What the two sides of the child-process layer share: the stop check, the
// limits of one command and the sinks a child's output is read into. Only the
// layer's own files include this.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/base/error.h"
#include "support/base/io.h"
#include "support/process/process.h"

namespace support::process::internal {

// Reads are this large so that hundreds of megabytes cost few system calls,
// yet the buffer of a streamed copy stays in the processor's cache.
inline constexpr size_t kReadChunkBytes = 128 << 10;
// A captured output is read into chunks of this size (mapped lazily, so a
// short output touches only a few pages of its one chunk).
inline constexpr size_t kCaptureChunkBytes = 16 << 20;
// Once standard output has ended, standard error is watched in steps of this
// length while we look whether the child has exited: a process it left behind
// (a server it started) may hold that pipe open long after.
inline constexpr int kReapPollMs = 50;
// What is still read from standard error after the child has exited.
inline constexpr size_t kStderrAfterExitBytes = 64 << 10;

// The stop check SetStopCheck installs. Touched only by the thread that runs
// children (the program runs them from one thread).
struct StopCheck {
  int fd = -1;
  std::function<bool()> should_stop;
  bool stopped = false;         // sticky until the check is cleared
  bool stopped_stream = false;  // the stopped child was streaming into a sink
};
extern StopCheck g_stop;

// Asks the installed check, once its descriptor woke (or to look again).
bool StopAsked();
Status StoppedError();

// The time limit and the check of one command, as the waits of Pump and
// Finish see them.
class Limits {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Limits(const Command& command)
      : command_(command), started_(Clock::now()), last_output_(started_) {}

  bool active() const {
    return command_.time_limit.count() > 0 || command_.idle_limit.count() > 0 ||
           command_.check != nullptr;
  }
  // The child printed something: its silence starts again.
  void Saw() const {
    if (command_.idle_limit.count() > 0) last_output_ = Clock::now();
  }

  // How long a wait may block (`otherwise` milliseconds, -1 for ever)
  // before the limits must be looked at again.
  int PollMs(int otherwise) const {
    if (!active()) return otherwise;
    auto step = std::chrono::duration_cast<std::chrono::milliseconds>(kLimitCheckInterval);
    if (command_.time_limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          started_ + command_.time_limit - Clock::now());
      step = std::clamp(left, std::chrono::milliseconds(0), step);
    }
    if (command_.idle_limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          last_output_ + command_.idle_limit - Clock::now());
      step = std::clamp(left, std::chrono::milliseconds(0), step);
    }
    const int ms = static_cast<int>(step.count());
    return otherwise < 0 ? ms : std::min(ms, otherwise);
  }

  // Fails once the time limit has passed or the check fails.
  Status Check() const {
    if (command_.time_limit.count() > 0 && Clock::now() - started_ >= command_.time_limit) {
      return std::unexpected(TimeLimitError(command_.time_limit));
    }
    if (command_.idle_limit.count() > 0 && Clock::now() - last_output_ >= command_.idle_limit) {
      return std::unexpected(IdleLimitError(command_.idle_limit));
    }
    if (command_.check) return command_.check();
    return {};
  }

 private:
  const Command& command_;
  Clock::time_point started_;
  mutable Clock::time_point last_output_;
};

// The memory of a capture, from the system (each side's own file): fresh
// zeroed pages of kCaptureChunkBytes, handed back one by one.
Result<char*> AllocateChunk();
void ReleaseChunk(char* chunk);
// The failure to find memory for a capture's bookkeeping.
Error NoMemoryError();
// A hint that the `size` bytes at `data` are best backed by huge pages.
void AdviseHugePages(char* data, size_t size);

// Into chunks of fresh anonymous memory, joined into the string once at the
// end and handed back to the system one by one as they are copied. A string
// that doubles holds its old and its new copy at once; this way a capture
// never needs more than its own size plus one chunk.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  ~StringSink() {
    for (Chunk& chunk : chunks_) Release(chunk);
  }
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  // Out of memory is the capture's failure, never the program's end: the
  // caller's step fails with it and the run goes on.
  Result<std::span<char>> Buffer() {
    if (chunks_.empty() || chunks_.back().used == kCaptureChunkBytes) {
      Result<char*> p = AllocateChunk();
      if (!p) return std::unexpected(OutOfMemory(Held(), std::move(p.error())));
      // Room for the record first: a failure to grow the list unmaps the chunk.
      if (chunks_.size() == chunks_.capacity() && !Grow()) {
        ReleaseChunk(*p);
        return std::unexpected(OutOfMemory(Held(), NoMemoryError()));
      }
      chunks_.push_back({*p, 0});
    }
    Chunk& last = chunks_.back();
    return std::span<char>(last.data + last.used, kCaptureChunkBytes - last.used);
  }
  Status Commit(size_t n) {
    chunks_.back().used += n;
    return {};
  }
  // Joins the chunks into the string; fails (the string then empty) when the
  // memory for it cannot be had.
  Status Finish() {
    const size_t total = Held();
    std::string joined;
    // reserve() allocates without touching the memory, so the huge-page hint
    // still applies to all of it. The allocator's failure is the one
    // exception this program meets; it is turned into an error right here.
    try {
      joined.reserve(total);
    } catch (const std::bad_alloc&) {
      for (Chunk& chunk : chunks_) Release(chunk);
      chunks_.clear();
      return std::unexpected(OutOfMemory(total, NoMemoryError()));
    }
    AdviseHugePages(joined.data(), total);
    joined.resize_and_overwrite(total, [&](char* p, size_t n) {
      for (Chunk& chunk : chunks_) {
        std::memcpy(p, chunk.data, chunk.used);
        p += chunk.used;
        Release(chunk);
      }
      return n;
    });
    chunks_.clear();
    out_ = std::move(joined);
    return {};
  }

 private:
  struct Chunk {
    char* data;
    size_t used;
  };
  size_t Held() const {
    size_t total = 0;
    for (const Chunk& chunk : chunks_) total += chunk.used;
    return total;
  }
  bool Grow() {
    try {
      chunks_.reserve(chunks_.capacity() * 2 + 8);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  static Error OutOfMemory(size_t held, Error cause) {
    return Wrapf(std::move(cause), "out of memory for the output after {} bytes", held);
  }
  static void Release(Chunk& chunk) {
    if (chunk.data != nullptr) ReleaseChunk(chunk.data);
    chunk.data = nullptr;
  }

  std::string& out_;
  std::vector<Chunk> chunks_;
};

// Through one fixed buffer into a Writer.
class WriterSink {
 public:
  explicit WriterSink(Writer& sink) : sink_(sink), buffer_(new char[kReadChunkBytes]) {}
  Result<std::span<char>> Buffer() { return std::span<char>(buffer_.get(), kReadChunkBytes); }
  Status Commit(size_t n) { return sink_.Write(std::string_view(buffer_.get(), n)); }

 private:
  Writer& sink_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace support::process::internal
