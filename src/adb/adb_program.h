// Where the adb program that every client operation runs is found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

namespace tarnwick::adb {

// The adb program: the first executable "adb" in an absolute PATH entry (an
// empty or relative entry would resolve against the working folder, from
// which a program is never taken implicitly), else the "adb" beside this
// executable (where carried platform tools are deployed). Fails when neither
// is there, or with the error of finding this executable.
// On Windows the rule is that of the Windows build (FindAdbExe on this
// process's PATH, working folder and executable).
support::Result<std::string> FindAdbProgram();

// What the Windows lookup reads of the host.
struct ProgramHost {
  std::vector<std::string> search_path;          // PATH's folders, in order
  support::Result<std::string> working_folder;   // an error: no working-folder rule
  support::Result<std::string> executable_path;  // this program's full path
};

// The Windows build's lookup of "adb.exe": the first folder of PATH that
// holds one wins (folders that are not absolute would resolve against the
// working folder and are skipped), except that when the working folder
// itself holds an "adb.exe" the lookup fails unless that first match is that
// very file: a program is never taken from the working folder implicitly.
// When the lookup fails, the "adb.exe" in the folder of the executable (the
// part before its last backslash or slash); when none is there, DEBUG "ADB
// doesn't exist at <path>" and "Impossible to find ADB"; when the
// executable's path is unknown, that error.
support::Result<std::string> FindAdbExe(const ProgramHost& host);

// `name` in `folder`, joined by the host's rule (a backslash on Windows).
std::string JoinHostPath(std::string_view folder, std::string_view name);

}  // namespace tarnwick::adb
