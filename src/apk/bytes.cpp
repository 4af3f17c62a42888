// Bounds-checked little-endian reading of untrusted bytes.
#include "apk/bytes.h"

namespace tarnwick::apk {

using support::Fail;
using support::Result;

// Each read compares the request with remaining() before touching the data and moves pos_ only
// once that check passes, so a failed read leaves the reader where it was. The views handed out
// point into the buffer given to the constructor and copy nothing, so that buffer must outlive
// them.
Result<uint8_t> ByteReader::U8() {
  if (remaining() < 1) return Fail("truncated data");
  return static_cast<uint8_t>(data_[pos_++]);
}

Result<uint16_t> ByteReader::U16() {
  if (remaining() < 2) return Fail("truncated data");
  uint16_t v = LoadU16(data_, pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t> ByteReader::U32() {
  if (remaining() < 4) return Fail("truncated data");
  uint32_t v = LoadU32(data_, pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> ByteReader::U64() {
  if (remaining() < 8) return Fail("truncated data");
  uint64_t v = LoadU64(data_, pos_);
  pos_ += 8;
  return v;
}

Result<std::string_view> ByteReader::Bytes(size_t n) {
  if (remaining() < n) return Fail("truncated data");
  std::string_view v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

Result<std::string_view> ByteReader::LengthPrefixed() {
  if (remaining() < 4) {
    return std::unexpected(support::Errorf(
        "remaining buffer too short to contain length of length-prefixed field: {}", remaining()));
  }
  uint32_t len = LoadU32(data_, pos_);
  // The Java verifier reads the length as a signed int and rejects negative ones.
  if (len > 0x7fffffff) return Fail("negative length");
  // The check above guarantees four bytes, so this subtraction cannot wrap. With 10 bytes left, a
  // length of 6 passes and 7 fails, and pos_ has not moved yet in either case.
  if (len > remaining() - 4) {
    return std::unexpected(support::Errorf(
        "length-prefixed field longer than remaining buffer: {} > {}", len, remaining() - 4));
  }
  pos_ += 4;
  std::string_view v = data_.substr(pos_, len);
  pos_ += len;
  return v;
}

support::Status ByteReader::Skip(size_t n) {
  if (remaining() < n) return Fail("truncated data");
  pos_ += n;
  return {};
}

}  // namespace tarnwick::apk
