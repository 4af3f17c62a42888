// Which phone file a bugreportz answer may name. The phone says where it put
// the report it was asked for; the run copies that file and removes it, so a
// name outside the folders where bugreportz writes its reports is refused:
// removing it could delete a file of the phone's user.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/base/error.h"

namespace tarnwick::adb {

// The folders in which bugreportz leaves its reports: the shell user's own
// folder (reached also through the /bugreports link) on every Android
// release that has bugreportz.
inline constexpr std::array<std::string_view, 4> kBugreportFolders = {
    "/bugreports",
    "/data/user_de/0/com.android.shell/files/bugreports",
    "/data/user/0/com.android.shell/files/bugreports",
    "/data/data/com.android.shell/files/bugreports",
};

// `answered` (the text after "OK:") as a normalised absolute path (repeated
// and trailing slashes and "." pieces dropped) when it names a file below one
// of kBugreportFolders. Fails, the message naming the quoted answer, for
// anything else: a relative path, a ".." piece, a folder itself, a control
// character.
support::Result<std::string> BugreportPathOnPhone(std::string_view answered);

}  // namespace tarnwick::adb
