/*
 * Three ways of making text fit to show or pass on. Quote and EscapeControls walk the text by code
 * point and escape a byte that does not decode by itself, then go on at the next byte. ShellQuote
 * works on plain bytes and needs no decoding.
 */
#include "support/base/quote.h"

#include <fmt/format.h>

#include "support/base/strings.h"

namespace support {

namespace {

// Code points that are shown escaped although they are valid: C1 controls,
// the line and paragraph separators, the byte-order mark and noncharacters.
bool Printable(int cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  // 0xAD is the soft hyphen, which is usually invisible, so it is escaped as well.
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, and so is 0x1FFFE
  // & 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    CodePoint cp = DecodeUtf8(text, i);
    if (cp.value < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    switch (cp.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(cp.value)) {
          out.append(text.substr(i, cp.length));
        } else if (cp.value < 0x80) {
          out += fmt::format("\\x{:02x}", cp.value);
        } else if (cp.value <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", cp.value);
        } else {
          // Code points above U+FFFF need eight digits: U+1FFFE gives \U0001fffe.
          out += fmt::format("\\U{:08x}", cp.value);
        }
    }
    i += cp.length;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text, LineBreaks breaks) {
  const bool keep_breaks = breaks == LineBreaks::kKept;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // ASCII bytes are settled here without decoding.
    if (byte < 0x80) {
      const bool line_break = byte == '\t' || byte == '\n';
      // Carriage return is not among the kept breaks, so it is escaped in both modes; it could
      // otherwise move the cursor back over text already shown.
      if ((byte < 0x20 && !(keep_breaks && line_break)) || byte == 0x7F) {
        out += fmt::format("\\x{:02x}", byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      i += 1;
      continue;
    }
    CodePoint cp = DecodeUtf8(text, i);
    if (cp.value < 0) {
      out += fmt::format("\\x{:02x}", byte);
      i += 1;
      continue;
    }
    // ASCII was handled above, so this one bound picks out the C1 controls.
    if (cp.value <= 0x9F) {
      out += fmt::format("\\u{:04x}", cp.value);
    } else {
      out.append(text.substr(i, cp.length));
    }
    i += cp.length;
  }
  return out;
}

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold a single quote, so the string is closed, an
      // escaped quote added and a new string opened: it's becomes 'it'\''s'. An empty word still
      // gives '', which the shell keeps as an argument.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace support
