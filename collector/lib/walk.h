// The depth-first walk of `find`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/file_object.h"

namespace collector {

// CleanPath normalises a path lexically: no doubled "/", no "." parts, ".."
// parts resolved against what precedes them, no trailing "/" (except for "/"
// itself); an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Walk visits the tree below `start` depth first, each folder's names in
// byte-wise order, without following symbolic links below the start (the
// start itself is resolved as given, so "/sdcard/" naming a link to a folder
// is walked). Every entry that is not a folder is passed to `visit`, the start
// itself included when it is not a folder; folders are never passed. A folder
// that cannot be read, and an entry whose status cannot be read, are skipped.
// Each folder is opened relative to its parent, so there is no limit of
// depth or path length; the walk holds one descriptor per level of depth
// and, when the system grants no more, reopens levels it let go of.
// Returns false, without visiting anything, when `start` does not exist.
bool Walk(const std::string& start, const std::function<void(Entry)>& visit);

// WorkerCount is max(1, processors this process may run on - 3).
unsigned WorkerCount();

}  // namespace collector
