// The local-path test: whether a relative name taken from outside input (a
// name read from the phone) stays inside the host folder it is joined to.
//
// The test is purely lexical; nothing on disk is consulted. A name fails when
//   - it is empty or holds a NUL byte (the host would see a shorter name
//     than the one tested);
//   - it starts with a separator;
//   - after lexical cleaning ("." elements dropped, ".." resolved against the
//     element before it) it is ".." or starts with ".." and a separator.
// The Windows rules also take the backslash as a separator and fail a name
// that holds a colon (drive letters, alternate data streams) or that has an
// element naming a reserved device, with or without an extension and in any
// letter case: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, COM and LPT with a
// superscript 1, 2 or 3, CONIN$ and CONOUT$ ("nul.txt", "Com1 " and
// "a/lpt9.log" all fail), and a name with an element that ends in a dot or a
// space, which Windows drops ("a." and "a " would name "a"). A name that cleans to "." (the folder
// itself) passes.
#pragma once

#include <string_view>

namespace support::paths {

enum class PathRules { kPosix, kWindows };

// The rules of the host this program is built for.
#ifdef _WIN32
inline constexpr PathRules kHostPathRules = PathRules::kWindows;
#else
inline constexpr PathRules kHostPathRules = PathRules::kPosix;
#endif

// IsLocal reports whether `name` passes the local-path test under `rules`.
bool IsLocal(std::string_view name, PathRules rules = kHostPathRules);

}  // namespace support::paths
