// Byte sinks and sources: the seams that let the logger, the archive writer,
// the child-process layer and the file copies write into one another.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/base/error.h"

namespace support {

// Writer accepts bytes. Write either takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Reader hands out bytes. Read fills up to buffer.size() bytes and returns how
// many it filled; 0 means the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// StringWriter collects everything written into a string.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace support
