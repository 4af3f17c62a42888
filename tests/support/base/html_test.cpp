/*
 * Runs a table of raw texts through HtmlEscape, compares each result byte for byte and checks that
 * it is valid UTF-8 even where the input is not.
 */
#include "support/base/html.h"

#include <gtest/gtest.h>

#include "support/base/strings.h"

namespace support {
namespace {

TEST(HtmlEscapeTest, EscapesMarkupControlsAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A byte that belongs to no valid sequence becomes its own U+FFFD (ef bf bd): ff c3 gives two,
  // and so does c0 af, an overlong form of the slash. The NUL case passes its length, 4, because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"plain", "Fenwick 8", "Fenwick 8"},
      {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"table end and quotes", "</table>\"a\" 'b' & c",
       "&lt;/table&gt;&quot;a&quot; &#39;b&#39; &amp; c"},
      {"layout kept", "a\tb\nc\r", "a\tb\nc\r"},
      {"terminal escape", "\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control", "\xc2\x9b", "\\u009b"},
      {"valid UTF-8 kept", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {"invalid bytes", "a\xff\xc3", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlEscape(c.in), c.out);
    EXPECT_TRUE(ValidUtf8(HtmlEscape(c.in)));
  }
}

}  // namespace
}  // namespace support
