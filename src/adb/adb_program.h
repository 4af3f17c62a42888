// Where the adb program that every client operation runs is found.
#pragma once

#include <string>

#include "support/base/error.h"

namespace tarnwick::adb {

// The adb program: the first executable "adb" in an absolute PATH entry (an
// empty or relative entry would resolve against the working folder, from
// which a program is never taken implicitly), else the "adb" beside this
// executable (where carried platform tools are deployed). Fails when neither
// is there, or with the error of finding this executable.
support::Result<std::string> FindAdbProgram();

}  // namespace tarnwick::adb
