/*
 * Checks the rules that tell whether a path on Windows would reach the file it names.
 * WhyNotWindowsPath returns a reason, or an empty text for a usable path; the two smaller
 * predicates judge a single name for device names and for trailing dots or spaces.
 */
#include "support/base/windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(WindowsNamesTest, PathsThatWouldNotReachTheirFile) {
  struct Case {
    std::string path;
    std::string why;
  };
  // Every component counts, not just the last: "C:\aux\evidence" is refused for its middle one.
  // Where two reasons apply, the device name wins over the trailing space, as in "Com1 ". A colon
  // is accepted only after a single leading letter, so "1:\x" fails.
  const Case cases[] = {
      {"out", ""},
      {"evidence/run 1", ""},
      {"C:\\Users\\x\\evidence", ""},
      {"d:/evidence", ""},
      {"C:evidence", ""},
      {"\\\\server\\share\\evidence", ""},
      {"..\\evidence", ""},
      {"./a/../b", ""},
      {".hidden", ""},
      {"console.log", ""},
      {"com10", ""},
      {"\\\\.\\PhysicalDrive0", "names a device path"},
      {"\\\\?\\C:\\x", "names a device path"},
      {"//./c:/x", "names a device path"},
      {"\\\\.", "names a device path"},
      {"out:stream", "holds a colon outside a drive letter"},
      {"C:\\x:y", "holds a colon outside a drive letter"},
      {"1:\\x", "holds a colon outside a drive letter"},
      {"NUL", "names a Windows device"},
      {"out\\con.txt", "names a Windows device"},
      {"C:\\evidence\\Com1 ", "names a Windows device"},
      {"lpt\xC2\xB9/x", "names a Windows device"},
      {"C:\\aux\\evidence", "names a Windows device"},
      {"out.", "has a name that ends in a dot or a space"},
      {"out ", "has a name that ends in a dot or a space"},
      {"C:\\evidence.\\x", "has a name that ends in a dot or a space"},
      {"a/.../b", "has a name that ends in a dot or a space"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WhyNotWindowsPath(c.path), c.why) << c.path;
  }
}

TEST(WindowsNamesTest, DeviceNamesAndTrailingDots) {
  // Case, extensions and spaces before the dot do not matter: "NUL .txt" comes down to NUL. COM
  // and LPT need exactly one digit, where a superscript such as the two in the last entry counts,
  // so "com10" and "COM" are ordinary names.
  for (const char* name : {"CON", "prn", "Aux", "nul.txt", "NUL .txt", "com0", "COM9.apk",
                           "lpt1.tar.gz", "conin$", "CONOUT$.log", "COM\xC2\xB2"}) {
    EXPECT_TRUE(IsWindowsDeviceName(name)) << name;
  }
  for (const char* name : {"console", "com10", "COM", "lpt", "nul_x", "xcon", "com1x", ""}) {
    EXPECT_FALSE(IsWindowsDeviceName(name)) << name;
  }
  for (const char* name : {"a.", "a ", "...", "a.. "}) EXPECT_TRUE(EndsInDotOrSpace(name)) << name;
  // "." and ".." are exempt because they are path steps, while "..." is treated as a name.
  for (const char* name : {".", "..", "a", ".a", " a", ""}) {
    EXPECT_FALSE(EndsInDotOrSpace(name)) << name;
  }
}

}  // namespace
}  // namespace support
