// Bounds-checked little-endian reading of untrusted bytes.
//
// Every APK structure is read through ByteReader: each read checks the
// remaining length first and fails with an error instead of reading past the
// end, so a hostile length field can never move a read outside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/base/error.h"

namespace tarnwick::apk {

// Little-endian loads from a buffer the caller has already bounds-checked.
inline uint16_t LoadU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t LoadU32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(LoadU16(b, at)) | static_cast<uint32_t>(LoadU16(b, at + 2)) << 16;
}
inline uint64_t LoadU64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(LoadU32(b, at)) | static_cast<uint64_t>(LoadU32(b, at + 4)) << 32;
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  // The unread bytes.
  std::string_view rest() const { return data_.substr(pos_); }

  support::Result<uint8_t> U8();
  support::Result<uint16_t> U16();
  support::Result<uint32_t> U32();
  support::Result<uint64_t> U64();
  // The next `n` bytes.
  support::Result<std::string_view> Bytes(size_t n);
  // A uint32 length followed by that many bytes, the "length-prefixed" item of
  // the APK Signature Schemes.
  support::Result<std::string_view> LengthPrefixed();
  support::Status Skip(size_t n);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace tarnwick::apk
