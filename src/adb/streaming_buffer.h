// StreamingBuffer: an in-memory byte buffer with a hard size cap, for content
// that must be held whole before it is stored (an APK read by a processing
// operation before its archive entry is written).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/base/io.h"

namespace tarnwick::adb {

inline constexpr int64_t kMiB = 1048576;

class StreamingBuffer final : public support::Writer {
 public:
  // A buffer that holds at most `max_mem` bytes.
  explicit StreamingBuffer(int64_t max_mem) : maxMem(max_mem) {}

  // Write appends all of `data`, or nothing: when the buffer would exceed its
  // cap it fails, naming the cap.
  support::Status Write(std::string_view data) override;
  // A new reader over the content; reading it does not consume the buffer.
  std::unique_ptr<support::Reader> Reader() const;
  // The content, shared with the buffer (valid until the next Write or Reset).
  std::string_view Bytes() const { return buffer; }
  int64_t Size() const { return size; }
  int64_t Cap() const { return maxMem; }
  // Empties the buffer and releases its memory.
  void Reset();

 private:
  std::string buffer;
  int64_t size = 0;
  int64_t maxMem;
};

}  // namespace tarnwick::adb
