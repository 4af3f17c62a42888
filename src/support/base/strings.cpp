/*
 * Trims, cuts, compares, decodes and hex-encodes text, taking white space and letter case from
 * ASCII alone. The trimming and cutting functions return views into the caller's text, so that
 * text must outlive them. The writer trims a stream by the same rule, keeping its state between
 * writes, and the UTF-8 check steps through text by the lengths the decoder returns.
 */
#include "support/base/strings.h"

namespace support {

namespace {
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

Status TrimmingWriter::Write(std::string_view data) {
  if (!started_) {
    size_t skip = 0;
    while (skip < data.size() && IsSpace(data[skip])) ++skip;
    // Only white space so far: it is dropped and started_ stays false, so the next write goes on
    // skipping.
    if (skip == data.size()) return {};
    data.remove_prefix(skip);
    started_ = true;
  }
  size_t end = data.size();
  while (end > 0 && IsSpace(data[end - 1])) --end;
  // All white space, so it joins the held run: writing "a ", " " and "b" sends "a", then nothing,
  // then two spaces and "b".
  if (end == 0) {
    held_.append(data);
    return {};
  }
  if (!held_.empty()) {
    if (Status written = sink_.Write(held_); !written) return written;
    held_.clear();
  }
  if (Status written = sink_.Write(data.substr(0, end)); !written) return written;
  held_.assign(data.substr(end));
  return {};
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    // The tail is kept even when empty: "a," cut at "," gives "a" and "".
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::vector<std::string_view> Fields(std::string_view text, size_t max_fields) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size() && fields.size() < max_fields) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i == text.size()) break;
    // The last allowed field takes the rest uncut: "a b c" with max_fields 2 gives "a" and "b c".
    if (fields.size() + 1 == max_fields) {
      fields.push_back(text.substr(i));
      break;
    }
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

CodePoint DecodeUtf8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  int length;
  int value;
  int min;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so neither
  // range starts a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (pos + length > text.size()) return {-1, 1};
  for (int i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below its min of 0x800, and is refused as overlong.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {-1, 1};
  return {value, length};
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    CodePoint cp = DecodeUtf8(text, i);
    if (cp.value < 0) return false;
    i += cp.length;
  }
  return true;
}

}  // namespace support
