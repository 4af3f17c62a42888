// Moving a finished file into place, also across file systems.
#pragma once

#include <string>

#include "support/base/error.h"

// <windows.h>, when included before, defines MoveFile as a macro that would
// rename the function below.
#ifdef MoveFile
#undef MoveFile
#endif

namespace support::paths {

// MoveFile moves the regular file `from` to `to` (replacing a file there, as
// rename does). It is one rename when both lie on one file system; when they
// do not (EXDEV: an evidence drive, say), it is MoveFileByCopy. Fails with
// the rename's system error (errno and kind kept) or MoveFileByCopy's error;
// `from` is then left where it was.
Status MoveFile(const std::string& from, const std::string& to);

// MoveFileByCopy copies `from` into a new file beside `to` (created
// exclusively, never through a symbolic link, with `from`'s permission
// bits), flushes it to stable storage, renames it to `to`, flushes that
// folder, and only then removes `from`. Any failure before the rename removes
// the partial copy and keeps `from`; the file is never lost. The bytes move
// inside the kernel where it can (copy_file_range), otherwise through memory
// with the reading and the writing on threads of their own (across file
// systems that is faster than sendfile, which does both on one thread).
// The copy runs to the end of `from`, and counts as whole only when `from`
// then holds exactly the bytes copied. Fails with the system error of the
// step that failed, naming its path (a full disk is ErrorKind::kWriteRefused),
// or, naming `from` (or the copy), when `from` changed while it was copied or
// the copy does not hold what was copied.
Status MoveFileByCopy(const std::string& from, const std::string& to);

// The ways MoveFileByCopy moves bytes, in the order it tries them.
enum class CopyWay { kCopyFileRange, kReadWrite };

// SetFirstCopyWayForTesting makes MoveFileByCopy start with `way` (and fall
// back to the later ones as usual); kCopyFileRange is the default.
void SetFirstCopyWayForTesting(CopyWay way);

}  // namespace support::paths
