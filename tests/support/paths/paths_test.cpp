#include "support/paths/paths.h"

#include <gtest/gtest.h>

namespace support::paths {
namespace {

TEST(PathsTest, CleanIsLexical) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays; right after a leading "/" it is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},
      {"./a//b/", "a/b"}, {"/a/./b/..", "/a"},
      {"../x", "../x"},   {"/..", "/"},
      {"a/../..", ".."},  {"//abs", "/abs"},
      {"x/../y", "y"},    {"a/b/../../c/./d", "c/d"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Clean(in), want);
  }
}

TEST(PathsTest, JoinAndExecutableDirectory) {
  EXPECT_EQ(Join("", "key.txt"), "key.txt");
  EXPECT_EQ(Join("/opt/tw", "key.txt"), "/opt/tw/key.txt");
  EXPECT_EQ(Join("/opt/tw/", "key.txt"), "/opt/tw/key.txt");
  std::string dir = ExecutableDirectory();
#ifdef _WIN32
  // The part of GetModuleFileNameW's path before the last backslash.
  EXPECT_TRUE(dir.ends_with("\\tests\\support\\paths")) << dir;
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, dir + "\\support_paths_test.exe");
#else
  EXPECT_TRUE(dir.ends_with("/tests/support/paths")) << dir;
#endif
}

}  // namespace
}  // namespace support::paths
