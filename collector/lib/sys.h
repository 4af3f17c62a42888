// Thin, retrying wrappers around the system calls the collector repeats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace collector {

// WriteAll writes every byte of `data` to `fd`, retrying after interruptions
// and short writes. Returns false when a write fails.
bool WriteAll(int fd, std::string_view data);

// ReadFile reads the whole content of `path` (small /proc files and the like).
// The file is opened without blocking, so a FIFO or device never hangs the
// open. Returns nothing when it cannot be opened or read.
std::optional<std::string> ReadFile(const char* path);

// ReadLink returns the target of the symbolic link `path`, or nothing.
std::optional<std::string> ReadLink(const char* path);

}  // namespace collector
