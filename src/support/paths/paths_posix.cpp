#include "support/paths/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace support::paths {

Result<std::string> ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(Error::FromErrno("readlink /proc/self/exe", errno));
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string ExecutableDirectory() {
  auto path = ExecutablePath();
  if (!path) return "";
  size_t slash = path->rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path->substr(0, slash);
}

}  // namespace support::paths
