// WriteFile: the one way a whole file is written, its policy named at the call.
//
// The file is a new inode: the data goes into a temporary file in the same
// folder (created exclusively, never through a link, named ".partial-" and
// a random part, which no artefact name is), which is renamed onto `path`
// once it is complete. Whatever was at `path` is never written through: a
// symbolic link, FIFO, device or folder there is refused, and a regular file
// there (possibly with other names, a hard link planted in a reused folder)
// is replaced, not truncated.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/base/fd.h"

namespace support {

enum class Sync {
  kNo,
  // The file, then its folder, is flushed to stable storage before WriteFile returns.
  kYes,
};

enum class OnFailure {
  // Nothing is left at `path` after a failure in any step after the create
  // (an earlier file there included, as it would have been overwritten).
  kRemove,
  // What was written stays at `path`, even cut short.
  kKeep,
};

enum class Existing {
  kReplace,
  // A file already at `path` is left alone: WriteFile fails in kCreate with
  // "open <path>: file exists".
  kKeep,
};

// The step that failed, so that callers can say it in their own words.
enum class WriteStep { kCreate, kWrite, kSync, kClose, kRename };

struct WriteFileError {
  WriteStep step;
  // "open <path>: symbolic link not followed", "open <path>: not a regular
  // file", "open <path>: <reason>" (kCreate); "write <path>: <reason>";
  // "sync <path or folder>: <reason>"; "close <path>: <reason>"; "rename
  // <temporary> <path>: <reason>".
  Error error;
};

// WriteFile writes `data` whole into a new file at `path`, created with `mode`
// (before the umask).
std::expected<void, WriteFileError> WriteFile(const std::string& path, std::string_view data,
                                              Sync sync = Sync::kYes,
                                              OnFailure on_failure = OnFailure::kRemove,
                                              FileMode mode = 0666,
                                              Existing existing = Existing::kReplace);

}  // namespace support
