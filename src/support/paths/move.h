// Moving a finished file into place, also across file systems.
#pragma once

#include <string>

#include "support/base/error.h"

namespace support::paths {

// MoveFile moves the regular file `from` to `to` (replacing a file there, as
// rename does). It is one rename when both lie on one file system; when they
// do not (EXDEV: an evidence drive, say), it is MoveFileByCopy. Fails with
// "rename <from> <to>: <reason>" or MoveFileByCopy's error; `from` is then
// left where it was.
Status MoveFile(const std::string& from, const std::string& to);

// MoveFileByCopy copies `from` into a new file beside `to` (created
// exclusively, never through a symbolic link, with `from`'s permission
// bits), flushes it to stable storage, renames it to `to`, flushes that
// folder, and only then removes `from`. Any failure before the rename removes
// the partial copy and keeps `from`; the file is never lost. Fails with
// "<operation> <path>: <reason>".
Status MoveFileByCopy(const std::string& from, const std::string& to);

}  // namespace support::paths
