// A strict reader of DER (single-byte tags, definite minimal lengths), for
// the few structures the libgcrypt backend takes apart itself because
// neither libgcrypt nor libksba hands them out as stated: a bare
// SubjectPublicKeyInfo, RSASSA-PSS parameters, DSA and ECDSA signatures,
// and the fields of a certificate as encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::crypto::der {

inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

struct Element {
  std::uint8_t tag = 0;
  std::string_view whole;  // tag, length and contents
  std::string_view contents;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  // The tag of the next element, if any.
  std::optional<std::uint8_t> PeekTag() const;
  // The next element; nothing (and nothing consumed) when it is malformed
  // or, when `tag` is given, has another tag.
  std::optional<Element> Next(std::optional<std::uint8_t> tag = std::nullopt);

 private:
  std::string_view in_;
};

// The dotted text of an OID's contents; nothing when malformed.
std::optional<std::string> OidText(std::string_view contents);
// The DER contents of the dotted OID `text` (valid OIDs only).
std::string OidContents(std::string_view text);

// The magnitude of a minimally encoded non-negative INTEGER's contents,
// without leading zero bytes; nothing when negative or not minimal.
std::optional<std::string_view> UnsignedInteger(std::string_view contents);
// Whether INTEGER contents are minimally encoded.
bool MinimalInteger(std::string_view contents);
// The decimal text of INTEGER contents (two's complement), "-" first when
// negative.
std::string IntegerDecimal(std::string_view contents);
// The value of INTEGER contents that fit a long; -1 otherwise.
long IntegerLong(std::string_view contents);

// The bits of a BIT STRING whose unused-bit count is 0.
std::optional<std::string_view> OctetAlignedBits(std::string_view contents);

// Encoders for the few structures the backend writes back.
std::string Encode(std::uint8_t tag, std::string_view contents);
std::string EncodeUnsignedInteger(std::string_view magnitude);

}  // namespace support::crypto::der
