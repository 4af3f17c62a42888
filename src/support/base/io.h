// Byte sinks and sources: the seams that let the logger, the archive writer,
// the child-process layer and the file copies write into one another.
#pragma once

#include <algorithm>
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

// StringReader hands out the bytes of a text it does not own.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buffer) override {
    size_t n = std::min(buffer.size(), data_.size());
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Copy moves everything `source` yields into `sink` through `buffer`, and
// returns the first read or write error unchanged.
inline Status Copy(Reader& source, Writer& sink, std::span<char> buffer) {
  for (;;) {
    auto n = source.Read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto s = sink.Write(std::string_view(buffer.data(), *n)); !s) return s;
  }
}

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
