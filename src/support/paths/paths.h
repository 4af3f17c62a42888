// Host path helpers: the running executable's folder and path joining.
#pragma once

#include <string>
#include <string_view>

#include "support/base/error.h"

namespace support::paths {

// ExecutablePath returns the full path of the running executable.
Result<std::string> ExecutablePath();

// ExecutableDirectory returns the folder that holds the running executable,
// or the empty text when its path cannot be determined (names joined to an
// empty folder resolve against the working directory).
std::string ExecutableDirectory();

// Clean returns the shortest lexically equivalent form of a "/"-separated
// path: no "." segments, no doubled or trailing separators, "x/.." folded
// where it can be; "." for an empty result. Nothing on disk is consulted.
std::string Clean(std::string_view path);

// Join joins two host path parts with "/", leaving `b` alone when `a` is empty.
std::string Join(std::string_view a, std::string_view b);

}  // namespace support::paths
