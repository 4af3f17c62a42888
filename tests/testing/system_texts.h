// The host's texts of the system errors that tests expect in messages: the
// Linux build's strerror texts, the Windows build's FormatMessage ones.
#pragma once

#include <string>

#include "support/base/error.h"

namespace testing_support {

// A missing file in an existing folder.
inline std::string NoSuchFileText() {
#ifdef _WIN32
  return support::Error::FromWin32("", 2).message();  // ERROR_FILE_NOT_FOUND
#else
  return "no such file or directory";
#endif
}

// A missing folder on the way to a file.
inline std::string NoSuchFolderText() {
#ifdef _WIN32
  return support::Error::FromWin32("", 3).message();  // ERROR_PATH_NOT_FOUND
#else
  return "no such file or directory";
#endif
}

// The simulated adb killed by SIGKILL part-way: the Windows build sees the
// stand-in adb.exe end with the shell's 128 + 9 for it.
inline std::string AdbKilledText() {
#ifdef _WIN32
  return "exit status 137";
#else
  return "signal: killed";
#endif
}

}  // namespace testing_support
