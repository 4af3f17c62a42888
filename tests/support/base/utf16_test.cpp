/*
 * Converts text between UTF-8 and UTF-16 in both directions and checks that malformed input is
 * refused in each. Valid rows must survive both conversions exactly; bad ones must give a kCorrupt
 * error whose message starts with the name the caller passed in.
 */
#include "support/base/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(Utf16Test, ConvertsBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // The rows sit at the edges of the encodings: U+FFFF is the last code point in one UTF-16 unit,
  // and U+10FFFF the last of all. U+1F4F1 needs a pair: less 0x10000 it is 0xF4F1, which splits
  // into D83D and DCF1. The embedded null needs explicit lengths, or the literal would end at "a".
  const Case cases[] = {
      {"", u""},
      {"plain.txt", u"plain.txt"},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xef\xbf\xbf", u"\uffff"},
      {"\xf0\x9f\x93\xb1", u"\U0001f4f1"},
      {"\xf4\x8f\xbf\xbf", u"\U0010ffff"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    Result<std::u16string> wide = Utf16FromUtf8(c.utf8);
    ASSERT_TRUE(wide) << c.utf8;
    EXPECT_EQ(*wide, c.utf16) << c.utf8;
    Result<std::string> narrow = Utf8FromUtf16(c.utf16);
    ASSERT_TRUE(narrow) << c.utf8;
    EXPECT_EQ(*narrow, c.utf8);
  }
}

TEST(Utf16Test, RefusesWhatIsNotUtf8) {
  const std::string cases[] = {
      "\x80",              // continuation byte without a lead
      "a\xc3",             // cut short
      "\xe2\x82",          // cut short
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong '/'
      "\xed\xa0\x80",      // a surrogate code point
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xff",              // no UTF-8 byte at all
      "\xc3\x28",          // lead followed by a non-continuation
  };
  for (const std::string& bad : cases) {
    Result<std::u16string> wide = Utf16FromUtf8(bad, "the name");
    ASSERT_FALSE(wide) << bad;
    EXPECT_EQ(wide.error().message(), "the name is not UTF-8");
    EXPECT_EQ(wide.error().kind(), ErrorKind::kCorrupt);
  }
}

TEST(Utf16Test, RefusesUnpairedSurrogates) {
  // Either half alone is refused, as is a high half followed by an ordinary letter. The last row
  // has both halves, but in the wrong order, so they form no pair.
  const std::u16string cases[] = {
      std::u16string(1, u'\xd800'),
      std::u16string(1, u'\xdc00'),
      std::u16string{u'a', u'\xd83d', u'b'},
      std::u16string{u'\xdc00', u'\xd800'},
  };
  for (const std::u16string& bad : cases) {
    Result<std::string> narrow = Utf8FromUtf16(bad, "the name");
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().message(), "the name is not UTF-16");
    EXPECT_EQ(narrow.error().kind(), ErrorKind::kCorrupt);
  }
}

}  // namespace
}  // namespace support
