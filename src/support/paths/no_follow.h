// Creating files and folders in a place that someone else may have prepared
// (a reused output folder): a symbolic link at the final name is never
// followed, and a FIFO or device there can neither stall nor receive the
// write. Links in the folders above the final name are the caller's choice
// and are followed.
#pragma once

#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/base/fd.h"

namespace support::paths {

// Why an existing regular file with more than one name is not written: the
// write would reach it under its other names too.
inline constexpr std::string_view kOtherLinks =
    "the file has other hard links; not written through";

enum class FileAccess { kWriteOnly, kReadWrite };
enum class ExistingFile { kTruncate, kAppend };

// CreateFileNoFollow opens `path` for writing, created with `mode` (before
// the umask) when missing; an existing regular file is truncated or, with
// kAppend, opened for appending. Returns the descriptor, which the caller
// closes; it is blocking and close-on-exec. Fails, naming `path`, when a
// symbolic link is there (not followed), when something else than a regular
// file is, when a regular file there has other hard links (kOtherLinks), or
// with the open's system error (errno and kind kept); a refused name is left
// as it was.
Result<int> CreateFileNoFollow(const std::string& path, FileMode mode,
                               FileAccess access = FileAccess::kWriteOnly,
                               ExistingFile existing = ExistingFile::kTruncate);

// MakeFolderNoFollow creates the folder `path` with `mode` (before the umask);
// a folder already there is accepted. Fails, naming `path`, when a symbolic
// link (not followed) or something else than a folder is there, or with the
// system error of the creation.
Status MakeFolderNoFollow(const std::string& path, FileMode mode);

// RefuseLink succeeds when nothing is at `path` or a regular file with no
// other link is, and fails naming `path` and what is there otherwise (a
// symbolic link, a file with other hard links, something else). For files
// that another program writes (adb pull), where the open itself is out of
// our hands; call it right before that program runs.
Status RefuseLink(const std::string& path);

}  // namespace support::paths
