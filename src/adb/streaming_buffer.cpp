/*
 * Collects written bytes in memory up to a fixed cap, with size kept as the signed length that is
 * compared against that cap.
 */
#include "adb/streaming_buffer.h"

#include <algorithm>

namespace tarnwick::adb {

support::Status StreamingBuffer::Write(std::string_view data) {
  const auto n = static_cast<int64_t>(data.size());
  // Subtracting avoids the overflow that size + n could run into; a write that lands exactly on
  // the cap passes.
  if (n > maxMem - size) {
    return std::unexpected(support::Errorf("write would exceed memory limit of {} bytes", maxMem));
  }
  if (buffer.capacity() < static_cast<size_t>(size + n)) {
    // Grow geometrically, but never past the cap: the cap is the memory bound.
    int64_t want =
        std::min(std::max<int64_t>(size + n, 2 * static_cast<int64_t>(buffer.capacity())), maxMem);
    buffer.reserve(static_cast<size_t>(want));
  }
  buffer.append(data);
  size += n;
  return {};
}

std::unique_ptr<support::Reader> StreamingBuffer::Reader() const {
  return std::make_unique<support::StringReader>(buffer);
}

void StreamingBuffer::Reset() {
  // clear() may keep the capacity, so swapping with a temporary is what frees the memory.
  std::string().swap(buffer);
  size = 0;
}

}  // namespace tarnwick::adb
