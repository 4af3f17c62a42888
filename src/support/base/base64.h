// Decoding base64 (the standard alphabet, RFC 4648 section 4) under one of
// two rules: the lenient one of signature files, which may end in padding,
// and the canonical one of age headers, where every byte string has exactly
// one encoding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace support {

enum class Base64Padding {
  kOptional,  // one or two "=" may end a text whose length is a multiple of 4
  kRefused,   // "=" is a character like any other outside the alphabet
};
enum class Base64TrailingBits {
  kIgnored,  // bits of the last character that make no whole byte may be anything
  kZero,     // they must be zero, so that no two texts decode to the same bytes
};

struct Base64Rules {
  Base64Padding padding;
  Base64TrailingBits trailing_bits;
};

inline constexpr Base64Rules kBase64Lenient{Base64Padding::kOptional, Base64TrailingBits::kIgnored};
inline constexpr Base64Rules kBase64Canonical{Base64Padding::kRefused, Base64TrailingBits::kZero};

enum class Base64Fault {
  kMalformed,     // a character outside the alphabet, or a length no encoding has
  kNonCanonical,  // trailing bits that are not zero under Base64TrailingBits::kZero
};

// DecodeBase64 returns the bytes that `text` encodes under `rules`. White
// space is no part of the alphabet: callers trim it where their format allows it.
std::expected<std::string, Base64Fault> DecodeBase64(std::string_view text, Base64Rules rules);

}  // namespace support
