// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/io.h"

namespace support {

// TrimSpace removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// TrimmingWriter passes on to `sink`, as it is written, what TrimSpace would
// leave of everything written into it: the white space that begins the whole
// text is dropped, and a run of white space is held back until a byte that
// is not white space follows it, so the white space that ends the text never
// arrives. Only such runs are copied; everything else is passed on in place.
class TrimmingWriter final : public Writer {
 public:
  explicit TrimmingWriter(Writer& sink) : sink_(sink) {}
  Status Write(std::string_view data) override;

 private:
  Writer& sink_;
  bool started_ = false;
  std::string held_;
};

// Split cuts `text` at every occurrence of `separator`; n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

// Fields cuts `text` at runs of ASCII white space (as TrimSpace knows it) and
// returns the pieces between them, never an empty one. With `max_fields`,
// the last field is the rest of the text after the white space that ends
// the one before it, kept as it is (white space inside and after included).
std::vector<std::string_view> Fields(std::string_view text, size_t max_fields = SIZE_MAX);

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
