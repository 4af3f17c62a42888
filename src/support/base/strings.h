// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

// TrimSpace removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// Split cuts `text` at every occurrence of `separator`; n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

// EqualFold compares two texts without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// HexLower returns `bytes` as lower-case hexadecimal digits, two per byte.
std::string HexLower(std::string_view bytes);

// ValidUtf8 tells whether `text` is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

// DecodeUtf8 reads one code point at `pos`. It returns the code point and its
// length, or (-1, 1) when the byte at `pos` does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct CodePoint {
  int value;
  int length;
};
CodePoint DecodeUtf8(std::string_view text, size_t pos);

}  // namespace support
