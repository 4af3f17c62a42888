#include "support/paths/local.h"

#include <array>

namespace support::paths {

namespace {

bool IsSeparator(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::kWindows && c == '\\');
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (AsciiUpper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Windows opens the device whatever follows the first dot, and ignores
// trailing blanks before it, so "nul .txt" is the device too.
bool IsReservedDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain) {
    if (EqualsUpper(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  std::string_view prefix = stem.substr(0, 3);
  if (!EqualsUpper(prefix, "COM") && !EqualsUpper(prefix, "LPT")) return false;
  std::string_view rest = stem.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}  // namespace

bool IsLocal(std::string_view name, PathRules rules) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (IsSeparator(name.front(), rules)) return false;
  if (rules == PathRules::kWindows && name.find(':') != std::string_view::npos) return false;
  // Depth below the folder while walking the elements; ".." at depth 0 would
  // leave it, which is exactly when the cleaned name starts with "..".
  size_t depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end], rules)) ++end;
    std::string_view element = name.substr(start, end - start);
    if (element == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!element.empty() && element != ".") {
      if (rules == PathRules::kWindows && IsReservedDeviceName(element)) return false;
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace support::paths
