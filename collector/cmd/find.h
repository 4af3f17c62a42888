// The `find` command: one JSON object per line for every entry below a folder
// that is not itself a folder.
#pragma once

#include <string>

#include "lib/file_object.h"

namespace collector {

// RunFind walks `start` with one walking thread and WorkerCount() workers fed
// through a rendezvous, and writes each object as one line on standard output
// with one indivisible write. A missing start prints nothing. Returns the exit
// status (0; 1 only when standard output fails).
int RunFind(const std::string& start, Hashing hashing);

}  // namespace collector
