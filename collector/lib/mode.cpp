// Mode text rendering.
#include "lib/mode.h"

#include <sys/stat.h>

namespace collector {

std::string ModeText(mode_t mode) {
  std::string out;
  const mode_t type = mode & S_IFMT;
  // The fixed letter order is "dalTLDpSugct?"; a Linux status can only carry
  // d, L, D, p, S, u, g, c and t of them.
  if (type == S_IFDIR) out.push_back('d');
  if (type == S_IFLNK) out.push_back('L');
  if (type == S_IFBLK || type == S_IFCHR) out.push_back('D');
  if (type == S_IFIFO) out.push_back('p');
  if (type == S_IFSOCK) out.push_back('S');
  if (mode & S_ISUID) out.push_back('u');
  if (mode & S_ISGID) out.push_back('g');
  if (type == S_IFCHR) out.push_back('c');
  if (mode & S_ISVTX) out.push_back('t');
  if (out.empty()) out.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out.push_back((mode & (0400 >> i)) ? kRwx[i] : '-');
  }
  return out;
}

}  // namespace collector
