// Reading what the user types on standard input.
#include "support/console/input.h"

#include <unistd.h>

#include <cerrno>

namespace support::console {

std::optional<char> ReadStdinByte() {
  char byte;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace support::console
