// StringSet: exact comparison across growth, empty and long texts.
#include "support/base/string_set.h"

#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(StringSet, InsertsEachTextOnce) {
  StringSet set;
  EXPECT_FALSE(set.Contains(""));
  const std::string long_text(3 << 20, 'x');  // larger than one block of the arena
  for (const std::string& text :
       {std::string(""), std::string("/sdcard/a"), std::string("/sdcard/A"),
        std::string("/sdcard/a\0b", 11), long_text}) {
    EXPECT_TRUE(set.Insert(text)) << text.size();
    EXPECT_FALSE(set.Insert(text)) << text.size();
    EXPECT_TRUE(set.Contains(text));
  }
  EXPECT_FALSE(set.Contains(std::string_view("/sdcard/a\0c", 11)));
  EXPECT_FALSE(set.Contains(long_text + "y"));
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(set.Insert("/p/" + std::to_string(i)));
  for (int i = 0; i < 100000; i += 997) EXPECT_FALSE(set.Insert("/p/" + std::to_string(i)));
  EXPECT_TRUE(set.Contains("/sdcard/a"));
  EXPECT_EQ(set.size(), 100005u);
  set.Clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.Contains("/sdcard/a"));
  EXPECT_TRUE(set.Insert("/sdcard/a"));
}

// A rewind forgets exactly the texts inserted after the mark, also when the
// table grew and the arena took new blocks on the way.
TEST(StringSet, RewindForgetsWhatCameAfterTheMark) {
  StringSet set;
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(set.Insert("/kept/" + std::to_string(i)));
  const StringSet::Mark mark = set.Now();
  const std::string long_text(3 << 20, 'y');
  ASSERT_TRUE(set.Insert(long_text));
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(set.Insert("/gone/" + std::to_string(i)));
  EXPECT_FALSE(set.Insert("/kept/7"));
  set.RewindTo(mark);
  EXPECT_EQ(set.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(set.Contains("/kept/" + std::to_string(i))) << i;
  EXPECT_FALSE(set.Contains(long_text));
  for (int i = 0; i < 50000; i += 7) ASSERT_FALSE(set.Contains("/gone/" + std::to_string(i))) << i;
  // The freed arena is used again without harm to the texts that stayed.
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(set.Insert("/new/" + std::to_string(i)));
  EXPECT_TRUE(set.Insert(long_text));
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(set.Insert("/kept/" + std::to_string(i))) << i;
  set.RewindTo(set.Now());  // nothing since: nothing forgotten
  EXPECT_EQ(set.size(), 53001u);
}

}  // namespace
}  // namespace support
