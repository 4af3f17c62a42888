/*
 * Escapes text for HTML in one pass, decoding one code point at a time and choosing its output by
 * value, so characters of several bytes are copied whole.
 */
#include "support/base/html.h"

#include <fmt/format.h>

#include "support/base/strings.h"

namespace support {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t pos = 0; pos < text.size();) {
    const CodePoint cp = DecodeUtf8(text, pos);
    if (cp.value < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is skipped, so decoding resumes at the very next byte and each bad byte
      // gives its own U+FFFD.
      pos += 1;
      continue;
    }
    switch (cp.value) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += static_cast<char>(cp.value);
        break;
      default:
        if (cp.value < 0x20 || cp.value == 0x7f) {
          // The control becomes plain visible text, not a character reference: byte 0x1B gives the
          // four characters \x1b.
          out += fmt::format("\\x{:02x}", cp.value);
        } else if (cp.value >= 0x80 && cp.value <= 0x9f) {
          out += fmt::format("\\u{:04x}", cp.value);
        } else {
          out.append(text.substr(pos, static_cast<size_t>(cp.length)));
        }
    }
    pos += static_cast<size_t>(cp.length);
  }
  return out;
}

}  // namespace support
