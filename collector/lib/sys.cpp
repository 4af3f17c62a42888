// System call wrappers.
#include "lib/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace collector {

// On failure, part of the data may already have been written. Empty data succeeds without a system
// call.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write of 4 bytes out of 10, the next round offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> ReadFile(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      // Content read before the error is dropped, so callers never get a partial file.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ReadLink(const char* path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts silently and adds no NUL, so only a result shorter than the buffer is surely
    // whole. A target of exactly 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // The target may have been cut: try again with a larger buffer.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace collector
