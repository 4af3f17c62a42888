// The form in which a host path reaches the simulated phone's adb.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <string>

namespace testing_support {

// On Linux the path itself. On Windows the stand-in adb.exe relays to the
// simulator on the Linux host that runs wine, which sees a drive path in
// Linux form: Z: is the root, other drives are under the wine prefix.
inline std::string RelayedHostPath(std::string path) {
#ifdef _WIN32
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
    return path;
  }
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  std::string rest = path.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (drive == 'z') return rest;
  const char* prefix = ::getenv("WINEPREFIX");
  const char* home = ::getenv("HOME");
  const std::string root =
      prefix != nullptr ? prefix : std::string(home != nullptr ? home : "") + "/.wine";
  return root + "/dosdevices/" + drive + ":" + rest;
#else
  return path;
#endif
}

}  // namespace testing_support
