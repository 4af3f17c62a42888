// Path joining and cleaning, the same on every system; the executable's own
// path is in paths_posix.cpp and paths_windows.cpp.
#include "support/paths/paths.h"

#include <vector>

#include "support/base/strings.h"

namespace support::paths {

std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." can't be folded: "a/../../b" gives "../b", while "/../b" gives "/b" because
      // nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  // Only the end of `a` is checked, so "x" and "/y" give "x//y".
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace support::paths
