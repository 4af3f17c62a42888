// What fd.h offers in the same way on every system; the system calls are in
// fd_posix.cpp and fd_windows.cpp.
#include "support/base/fd.h"

#include <string>

namespace support {

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    Result<size_t> n = WriteSome(fd, data, name);
    if (!n) return std::unexpected(std::move(n.error()));
    data.remove_prefix(*n);
  }
  return {};
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string content;
  char block[16 * 1024];
  for (;;) {
    Result<size_t> n = ReadSome(fd, block, name);
    // What was read before a failure is dropped; the caller gets only the error.
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return content;
    content.append(block, *n);
  }
}

}  // namespace support
