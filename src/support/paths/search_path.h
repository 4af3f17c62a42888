// The program search path of the host, for the layers that look a program
// up by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support::paths {

// ProgramSearchPath returns the folders of PATH in order, as UTF-8 text, empty
// entries included (the caller decides about them). Entries are separated
// by ':' on POSIX and by ';' on Windows, where an entry may also be quoted
// ("C:\Program Files\x") and comes without its quotes.
std::vector<std::string> ProgramSearchPath();

// IsAbsolutePath tells whether `path` names a place without reference to
// the working folder: "/x" on POSIX; on Windows "C:\x", "C:/x" and UNC
// names ("\\server\share"), but not "\x" or "C:x", which depend on the
// current drive or its working folder.
bool IsAbsolutePath(std::string_view path);

}  // namespace support::paths
