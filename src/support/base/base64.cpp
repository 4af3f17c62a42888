/*
 * Decodes base64 by shifting six bits per character into an accumulator and taking a byte off
 * whenever eight are pending.
 */
#include "support/base/base64.h"

#include <cstdint>

namespace support {
namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::string, Base64Fault> DecodeBase64(std::string_view text, Base64Rules rules) {
  size_t len = text.size();
  // With optional padding, "TQ==" shrinks to its two data characters; a "=" left anywhere else
  // fails in Value.
  if (rules.padding == Base64Padding::kOptional && len % 4 == 0 && len >= 2 &&
      text[len - 1] == '=') {
    len -= text[len - 2] == '=' ? 2 : 1;
  }
  if (len % 4 == 1) return std::unexpected(Base64Fault::kMalformed);
  std::string out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const int v = Value(text[i]);
    if (v < 0) return std::unexpected(Base64Fault::kMalformed);
    // Older bits may fall off the top, since at most the low 12 are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "TQ" leaves four zero bits and passes, but "TR" leaves 0001 and is refused.
  if (rules.trailing_bits == Base64TrailingBits::kZero && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(Base64Fault::kNonCanonical);
  }
  return out;
}

}  // namespace support
