/*
 * Converts between UTF-8 and UTF-16, refusing malformed input. Two templates do the work for
 * char16_t and wchar_t alike, appending as they scan and returning false at the first bad
 * sequence. The public functions own the output string, so a failure discards the partial text and
 * yields an error built from the caller's `what`.
 */
#include "support/base/utf16.h"

#include <cstdint>

namespace support {

namespace {

// Appends the UTF-16 form of `utf8` to `out`; false at the first byte that is
// not part of a well-formed sequence.
template <typename Char>
bool AppendUtf16(std::string_view utf8, std::basic_string<Char>& out) {
  static_assert(sizeof(Char) == 2);
  // One unit per byte is enough: sequences of one to three bytes give one unit, four bytes give
  // two.
  out.reserve(out.size() + utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = p + utf8.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out.push_back(static_cast<Char>(lead));
      ++p;
      continue;
    }
    int length;
    std::uint32_t code;
    // The smallest code point that needs this length. Anything lower is an overlong form: C0 80
    // decodes to 0, below 0x80.
    std::uint32_t least;
    if ((lead & 0xe0) == 0xc0) {
      length = 2, code = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, code = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, code = lead & 0x07, least = 0x10000;
    } else {
      // A continuation byte with no lead before it, or a byte from 0xf8 up.
      return false;
    }
    // Checked before the loop, which reads p[1] to p[length - 1].
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (p[i] & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    if (code < 0x10000) {
      out.push_back(static_cast<Char>(code));
    } else {
      // U+1F600 leaves 0xF600; its top ten bits 0x3D give D83D and its low ten bits 0x200 give
      // DE00.
      code -= 0x10000;
      out.push_back(static_cast<Char>(0xd800 + (code >> 10)));
      out.push_back(static_cast<Char>(0xdc00 + (code & 0x3ff)));
    }
    p += length;
  }
  return true;
}

// Appends the UTF-8 form of `utf16` to `out`; false at an unpaired surrogate, with the text before
// it already appended.
template <typename Char>
bool AppendUtf8(std::basic_string_view<Char> utf16, std::string& out) {
  static_assert(sizeof(Char) == 2);
  // Only a starting size: a single unit can take three bytes, and the string grows as needed.
  out.reserve(out.size() + utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t code = static_cast<std::uint16_t>(utf16[i]);
    if (code >= 0xd800 && code <= 0xdbff) {
      if (i + 1 >= utf16.size()) return false;
      const std::uint32_t low = static_cast<std::uint16_t>(utf16[i + 1]);
      if (low < 0xdc00 || low > 0xdfff) return false;
      // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      // Steps over the low surrogate; the loop's own increment steps over the high one.
      ++i;
    } else if (code >= 0xdc00 && code <= 0xdfff) {
      return false;
    }
    // Surrogates are gone by here, so the three-byte form never encodes one, and a pair reaches at
    // most U+10FFFF, which fits four bytes.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }
  return true;
}

Error NotUtf8(std::string_view what) {
  return Error(fmt::format("{} is not UTF-8", what), ErrorKind::kCorrupt);
}

Error NotUtf16(std::string_view what) {
  return Error(fmt::format("{} is not UTF-16", what), ErrorKind::kCorrupt);
}

}  // namespace

Result<std::u16string> Utf16FromUtf8(std::string_view utf8, std::string_view what) {
  std::u16string out;
  if (!AppendUtf16(utf8, out)) return std::unexpected(NotUtf8(what));
  return out;
}

Result<std::string> Utf8FromUtf16(std::u16string_view utf16, std::string_view what) {
  std::string out;
  if (!AppendUtf8(utf16, out)) return std::unexpected(NotUtf16(what));
  return out;
}

#ifdef _WIN32
// Shares the templates with the char16_t pair; their static_assert holds because wchar_t has two
// bytes on Windows.
Result<std::wstring> WideFromUtf8(std::string_view utf8, std::string_view what) {
  std::wstring out;
  if (!AppendUtf16(utf8, out)) return std::unexpected(NotUtf8(what));
  return out;
}

Result<std::string> Utf8FromWide(std::wstring_view wide, std::string_view what) {
  std::string out;
  if (!AppendUtf8(wide, out)) return std::unexpected(NotUtf16(what));
  return out;
}
#endif

}  // namespace support
