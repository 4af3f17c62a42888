// The entry-name rules of the encrypted archive.
#include <gtest/gtest.h>

#include "acquisition/encrypted_zip_writer.h"

namespace tarnwick::acquisition {
namespace {

TEST(EntryNameTest, RulesInOrder) {
  struct Case {
    const char* label;
    std::string name;
    std::string want;  // empty: accepted
  };
  // The NUL case passes its length, 3, because the bare literal would end at the NUL and test just
  // "a". A colon counts only right behind a single leading letter: "C:x" is refused, "ab:c/d"
  // passes. The non-ASCII name is split in two because a hex escape takes every hex digit after
  // it, so \xa9 would swallow the "e" of "es.txt".
  const Case cases[] = {
      {"empty", "", "file name cannot be empty"},
      {"parent", "../x", "unsafe zip entry name: \"../x\""},
      {"parent inside", "a/../b", "unsafe zip entry name: \"a/../b\""},
      {"parent at the end", "a/..", "unsafe zip entry name: \"a/..\""},
      {"absolute", "/etc/x", "unsafe zip entry name: \"/etc/x\""},
      {"drive", "C:x", "unsafe zip entry name: \"C:x\""},
      {"drive with slash", "c:/x", "unsafe zip entry name: \"c:/x\""},
      {"backslash", "a\\b", "unsafe zip entry name: \"a\\\\b\""},
      {"nul", std::string("a\0b", 3), "unsafe zip entry name: \"a\\x00b\""},
      {"dot", ".", "unsafe zip entry name: \".\""},
      {"dot slash", "./", "unsafe zip entry name: \"./\""},
      {"dots and slashes", ".//./", "unsafe zip entry name: \".//./\""},
      {"inner dot", "a/./b", ""},
      {"leading dot", "./a", ""},
      {"nested", "apks/base.apk", ""},
      {"folder", "logs/", ""},
      {"three dots", ".../x", ""},
      {"colon later", "ab:c/d", ""},
      {"one letter", "c", ""},
      {"non-ASCII",
       "donn\xc3\xa9"
       "es.txt",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = validateZipEntryName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // Stops the test on a wrongly accepted name, since error() is read next. The whole message
      // is compared, quoting included.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tarnwick::acquisition
