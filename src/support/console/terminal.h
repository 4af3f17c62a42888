// Internal to the console layer: the system's side of the console, for the
// shared code of styled output and menus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support::console::internal {

// Whether descriptor `fd` (0, 1, 2 or any other) is a terminal: on Windows,
// a console.
bool IsTerminal(int fd);

// Makes the terminal at `fd` act on ANSI escapes (colours, cursor moves,
// erasing a line); false when it cannot, and the caller then writes none.
// Always true on POSIX terminals; on Windows it turns on the console's
// virtual-terminal processing.
bool EnableEscapes(int fd);

// Writes all of `text` (UTF-8) to `fd`, retrying short writes and interrupted
// calls; errors are ignored. On a Windows console the text is written as
// UTF-16, so it shows right whatever the console's code page.
void WriteTo(int fd, std::string_view text);

// The size of the file at `path` (UTF-8) now, 0 when it cannot be had: what a
// progress line shows of a file another program writes.
std::uint64_t FileSize(const std::string& path);

}  // namespace support::console::internal
