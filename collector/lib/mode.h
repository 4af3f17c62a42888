// The mode text of a file entry: type and special-bit letters, then the nine
// permission characters.
#pragma once

#include <sys/types.h>

#include <string>

namespace collector {

// ModeText renders a Linux st_mode. Letters, in this order, for what applies:
// "L" symbolic link, "D" device, "p" named pipe, "S" socket, "u" set-user-id,
// "g" set-group-id, "c" character device (with "D"), "t" sticky, "d" folder;
// a single "-" when none applies; then rwx for owner, group and others.
// Examples: 0100644 -> "-rw-r--r--", 0104755 -> "urwxr-xr-x",
// 0020666 -> "Dcrw-rw-rw-", 0120777 -> "Lrwxrwxrwx".
std::string ModeText(mode_t mode);

}  // namespace collector
