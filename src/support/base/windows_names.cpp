/*
 * Judges a path in stages, and the first that objects gives the reason: the device prefix, then
 * colons, then the elements between separators. WhyNotWindowsPath drives the other tests, handing
 * the elements one by one to IsWindowsDeviceName and EndsInDotOrSpace. Letter case is folded for
 * ASCII only, so no locale plays a part.
 */
#include "support/base/windows_names.h"

#include <array>

namespace support {

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `upper` must already be in capitals, as only `text` is folded.
bool EqualsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (AsciiUpper(text[i]) != upper[i]) return false;
  }
  return true;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Windows opens the device whatever follows the first dot, and ignores
// trailing blanks before it, so "nul .txt" is the device too.
bool IsWindowsDeviceName(std::string_view element) {
  // Without a dot, find gives npos and substr keeps the whole element.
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
  // A single byte must be a digit; the superscripts take two bytes each and so fall through.
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

bool EndsInDotOrSpace(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return false;
  return element.back() == '.' || element.back() == ' ';
}

std::string WhyNotWindowsPath(std::string_view path) {
  if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
      (path[2] == '.' || path[2] == '?') && (path.size() == 3 || IsSeparator(path[3]))) {
    return "names a device path";
  }
  const size_t colon = path.find(':');
  if (colon != std::string_view::npos &&
      !(colon == 1 && IsAsciiLetter(path[0]) && path.find(':', 2) == std::string_view::npos)) {
    return "holds a colon outside a drive letter";
  }
  // A colon at index 1 can only be a drive's by now, so "C:nul" is tested as "nul".
  std::string_view rest = colon == 1 ? path.substr(2) : path;
  bool trailing = false;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view element = rest.substr(start, end - start);
    if (IsWindowsDeviceName(element)) return "names a Windows device";
    // Only noted here, since a device name further on takes precedence: "a./nul" gives "names a
    // Windows device".
    if (EndsInDotOrSpace(element)) trailing = true;
    start = end + 1;
  }
  if (trailing) return "has a name that ends in a dot or a space";
  return {};
}

}  // namespace support
