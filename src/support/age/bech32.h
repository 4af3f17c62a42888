// Bech32 text decoding (the original checksum, without the 90-character limit).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

namespace support::age {

struct Bech32Data {
  std::string hrp;                 // human-readable part, in lower case
  std::vector<std::uint8_t> data;  // the payload converted back to 8-bit bytes
};

// DecodeBech32 checks the character set, the case, the separator, the checksum
// and the padding of `text`, and returns its parts. Mixed case is an error.
Result<Bech32Data> DecodeBech32(std::string_view text);

// EncodeBech32 is the inverse, in lower case; tests use it to build keys.
std::string EncodeBech32(std::string_view hrp, const std::vector<std::uint8_t>& data);

}  // namespace support::age
