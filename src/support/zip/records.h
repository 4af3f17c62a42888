// The zip format's record signatures and field values, little-endian record
// building, and MS-DOS date and time for zip headers: what the writer and
// the reader share.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace support::zip::detail {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kExtraZip64 = 0x0001;

// Appends little-endian integers to a byte string.
class RecordBuilder {
 public:
  RecordBuilder& U16(std::uint16_t v) { return Int(v, 2); }
  RecordBuilder& U32(std::uint32_t v) { return Int(v, 4); }
  RecordBuilder& U64(std::uint64_t v) { return Int(v, 8); }
  RecordBuilder& Bytes(std::string_view b) {
    out_.append(b);
    return *this;
  }
  const std::string& str() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  RecordBuilder& Int(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string out_;
};

struct DosDateTime {
  std::uint16_t date;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
  std::uint16_t time;  // bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2
};

enum class DosTimeZone { kLocal, kUtc };

// ToDosDateTime converts Unix seconds to MS-DOS fields in the given zone,
// clamped to the range the fields can hold (1980-01-01 to 2107-12-31).
DosDateTime ToDosDateTime(std::int64_t unix_seconds, DosTimeZone zone);

}  // namespace support::zip::detail
