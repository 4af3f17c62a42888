/*
 * Answers the console layer's questions with isatty and stat, and hands output to WriteAll, whose
 * result WriteTo drops. No state is kept between the calls.
 */
#include "support/console/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/base/fd.h"

namespace support::console::internal {

bool IsTerminal(int fd) {
  return isatty(fd) == 1;
}

bool EnableEscapes(int) {
  return true;
}

void WriteTo(int fd, std::string_view text) {
  (void)WriteAll(fd, text, fd == 2 ? "standard error" : "standard output");
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace support::console::internal
