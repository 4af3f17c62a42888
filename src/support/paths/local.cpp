#include "support/paths/local.h"

#include "support/base/windows_names.h"

namespace support::paths {

namespace {

bool IsSeparator(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::kWindows && c == '\\');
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
      if (rules == PathRules::kWindows &&
          (IsWindowsDeviceName(element) || EndsInDotOrSpace(element))) {
        return false;
      }
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace support::paths
