// Which paths a bugreportz answer may name.
#include "adb/bugreport_path.h"

#include <gtest/gtest.h>

namespace tarnwick::adb {
namespace {

// The path is normalised before its folder is judged: "//bugreports/./b.zip" becomes
// "/bugreports/b.zip", while "/bugreports/../sdcard/keep-me.txt" becomes a path under /sdcard and
// is refused. The folder name must end at a slash, so "/bugreportsX" fails, and a file name must
// follow.
TEST(BugreportPathOnPhone, AcceptsOnlyFilesInTheBugreportFolders) {
  struct Case {
    const char* answered;
    // Shell characters do not matter to this check: a name with "; touch" in it is accepted
    // unchanged, so quoting is left to whoever puts the path into a command.
    const char* accepted;  // null: refused
  } cases[] = {
      {"/bugreports/bugreport-x-2024.zip", "/bugreports/bugreport-x-2024.zip"},
      {"/data/user_de/0/com.android.shell/files/bugreports/b.zip",
       "/data/user_de/0/com.android.shell/files/bugreports/b.zip"},
      {"/data/data/com.android.shell/files/bugreports/b.zip",
       "/data/data/com.android.shell/files/bugreports/b.zip"},
      {"//bugreports/./b.zip", "/bugreports/b.zip"},
      {"/bugreports/report; touch pwned.zip", "/bugreports/report; touch pwned.zip"},
      {"/sdcard/Download/keep-me.txt", nullptr},
      {"/bugreports/../sdcard/keep-me.txt", nullptr},
      {"/bugreports/x/../../sdcard/keep-me.txt", nullptr},
      {"/bugreports", nullptr},
      {"/bugreports/", nullptr},
      {"/bugreportsX/b.zip", nullptr},
      {"bugreports/b.zip", nullptr},
      {"", nullptr},
      {"/bugreports/b.zip\n/sdcard/keep-me.txt", nullptr},
      {"/data/user_de/0/com.android.shell/files/b.zip", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    auto path = BugreportPathOnPhone(c.answered);
    if (c.accepted != nullptr) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, c.accepted);
    } else {
      // Only the start of the message is compared, up to the quote that opens the rest.
      ASSERT_FALSE(path);
      EXPECT_TRUE(path.error().message().starts_with(
          "bugreportz named a file outside the phone's bugreport folders: \""));
    }
  }
}

}  // namespace
}  // namespace tarnwick::adb
