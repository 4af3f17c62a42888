/*
 * Maps descriptor numbers to Windows handles and works on them through the console and file calls.
 * IsTerminal, EnableEscapes and WriteTo all start at HandleOf; IsConsole then decides whether
 * WriteTo sends UTF-16 through WriteConsoleW or the bytes unchanged through WriteFile. No handle
 * is kept between calls, so a standard handle replaced with SetStdHandle is picked up by the next
 * one.
 */
#include "support/console/terminal.h"

#include <io.h>
#include <windows.h>

#include <string>

namespace support::console::internal {
namespace {

HANDLE HandleOf(int fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  }
}

// GetConsoleMode succeeds on console handles alone, so its success is the test; the mode it reads
// is dropped.
bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

std::wstring Widen(std::string_view text) {
  // Bytes that are no UTF-8 show as the replacement character: console
  // output never fails.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // The first call only measured; the second fills exactly that many units. Empty text measures 0
  // and gives an empty string.
  std::wstring wide(size > 0 ? static_cast<size_t>(size) : 0, L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
  }
  return wide;
}

}  // namespace

bool IsTerminal(int fd) {
  // Not _isatty: it also says yes for NUL and every other character device.
  return IsConsole(HandleOf(fd));
}

bool EnableEscapes(int fd) {
  HANDLE h = HandleOf(fd);
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return false;
  // Adds to the modes already set rather than replacing them, and skips the call when both are on.
  const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  return wanted == mode || ::SetConsoleMode(h, wanted) != 0;
}

void WriteTo(int fd, std::string_view text) {
  HANDLE h = HandleOf(fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  if (IsConsole(h)) {
    const std::wstring wide = Widen(text);
    for (size_t done = 0; done < wide.size();) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 1 << 14));
      // A call may take less than the chunk, so n moves the position; stopping at 0 keeps the loop
      // from spinning.
      if (!::WriteConsoleW(h, wide.data() + done, chunk, &n, nullptr) || n == 0) return;
      done += n;
    }
    return;
  }
  // The bytes as they are: no text-mode line ends added to a pipe or file.
  for (size_t done = 0; done < text.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
    if (!::WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) return;
    done += n;
  }
}

std::uint64_t FileSize(const std::string& path) {
  const std::wstring wide = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace support::console::internal
