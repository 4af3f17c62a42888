/*
 * Checks, over one table of names, whether a relative path stays inside its folder under the POSIX
 * and the Windows rules. The rule set is an argument, so both columns are checked on either host;
 * a second test, chosen at build time, covers the call without that argument, which follows the
 * host.
 */
#include "support/paths/local.h"

#include <gtest/gtest.h>

#include <string>

namespace support::paths {
namespace {

// In the table the Windows rules only ever narrow the POSIX ones: no row is refused by POSIX and
// accepted by Windows.
struct LocalCase {
  std::string name;
  bool posix;
  bool windows;
};

TEST(LocalPathTest, BothRuleSets) {
  using namespace std::string_literals;
  // The dot-dot rows can be followed as a running depth: "a/../b" goes 1, 0, 1 and stays inside,
  // "a/../../x" goes 1, 0, -1 and leaves. The s suffix keeps the NUL and what follows it in the
  // string; without it the row would test plain "x.apk".
  const LocalCase cases[] = {
      {"base.apk", true, true},
      {"org.x_pkg-b==.apk", true, true},
      {"a/b/c.txt", true, true},
      {"./a", true, true},
      {".", true, true},
      {"a/..", true, true},
      {"a/../b", true, true},
      {"a//b/", true, true},
      {"..a", true, true},
      {"a..", true, false},
      {"...", true, false},
      {"", false, false},
      {"/etc/passwd", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"./../x", false, false},
      {"a/../../x", false, false},
      {"a/b/../../..", false, false},
      {"x.apk\0/../../y"s, false, false},
      // The backslash separates only under the Windows rules.
      {"\\x", true, false},
      {"..\\x", true, false},
      {"a\\..\\..\\x", true, false},
      {"a\\b", true, true},
      // Colons: drive letters and alternate data streams.
      {"C:x", true, false},
      {"c:\\x", true, false},
      {"file.apk:stream", true, false},
      // Reserved device names, with or without extension, in any case.
      {"CON", true, false},
      {"nul", true, false},
      {"Nul.txt", true, false},
      {"NUL .txt", true, false},
      {"com1", true, false},
      {"COM9.apk", true, false},
      {"lpt1.tar.gz", true, false},
      {"LPT0", true, false},
      {"a/aux/b", true, false},
      {"a\\prn", true, false},
      {"conin$", true, false},
      {"CONOUT$.log", true, false},
      {"COM\xC2\xB9", true, false},
      {"lpt\xC2\xB3.x", true, false},
      // Near misses that are ordinary names.
      {"console", true, true},
      {"com10", true, true},
      {"COM", true, true},
      {"lpt", true, true},
      {"nul_x.apk", true, true},
      {"xcon", true, true},
      {"com1x", true, true},
      // Windows drops a trailing dot or space: "a." and "a " would name "a".
      {"a.", true, false},
      {"a ", true, false},
      {"dir./x", true, false},
      {"dir /x", true, false},
      {"a\\b.", true, false},
      {".a", true, true},
      {" a", true, true},
      {"a.b", true, true},
  };
  for (const LocalCase& c : cases) {
    // PrintToString escapes the name, so the row with a NUL byte stays readable in a failure.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(IsLocal(c.name, PathRules::kPosix), c.posix);
    EXPECT_EQ(IsLocal(c.name, PathRules::kWindows), c.windows);
  }
}

#ifdef _WIN32
TEST(LocalPathTest, WindowsBuildUsesWindowsRules) {
  EXPECT_EQ(kHostPathRules, PathRules::kWindows);
  EXPECT_FALSE(IsLocal("C:x"));
  EXPECT_FALSE(IsLocal("NUL"));
  EXPECT_FALSE(IsLocal("a\\..\\..\\x"));
  EXPECT_FALSE(IsLocal("a."));
}
#else
// Two names that a Windows build refuses pass here, since a colon or a device name means nothing
// special to POSIX.
TEST(LocalPathTest, LinuxBuildUsesPosixRules) {
  EXPECT_EQ(kHostPathRules, PathRules::kPosix);
  EXPECT_TRUE(IsLocal("C:x"));
  EXPECT_TRUE(IsLocal("NUL"));
}
#endif

}  // namespace
}  // namespace support::paths
