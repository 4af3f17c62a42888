// Reading what the user types on standard input.
#include "support/console/input.h"

#include <windows.h>

namespace support::console {

std::optional<char> ReadStdinByte() {
  // Straight from the handle: the C runtime's text mode would drop carriage
  // returns and stop at Ctrl+Z. A console in its line mode gives its line
  // once Enter is pressed, one byte per call.
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::nullopt;
  char byte;
  DWORD n = 0;
  // A read that gives nothing (the end of a pipe or file, Ctrl+Z on the
  // console) is the end of input.
  if (!::ReadFile(in, &byte, 1, &n, nullptr) || n != 1) return std::nullopt;
  return byte;
}

}  // namespace support::console
