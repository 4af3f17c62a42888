// TrimmingWriter: the trimmed text, whatever the pieces it arrives in; Fields.
#include "support/base/strings.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(TrimmingWriter, PassesOnWhatTrimSpaceLeavesInAnyPieces) {
  // White space inside the text must be held until a later byte shows that it is not at the end:
  // cut by two, the last text arrives as "x ", " y", two newlines and "z", and the newlines still
  // have to come out.
  const std::string texts[] = {
      "", " \n\t", "{\"a\"}", "\n\f {\"a\"}\r\n\n{\"b\"} \v\n\n", "x  y\n\nz",
  };
  for (const std::string& text : texts) {
    // Goes to one past the length so that the empty text also gets a round, in which nothing is
    // written at all.
    for (size_t piece = 1; piece <= text.size() + 1; ++piece) {
      StringWriter out;
      TrimmingWriter trimming(out);
      for (size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(trimming.Write(std::string_view(text).substr(at, piece)));
      }
      EXPECT_EQ(out.text(), TrimSpace(text)) << testing::PrintToString(text) << " " << piece;
    }
  }
}

TEST(Fields, CutsAtRunsOfWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string_view text;
    size_t max_fields;
    Pieces want;
  };
  // The last field allowed takes the rest uncut: with a limit of 6, the sixth is "/a  b " with its
  // trailing space. White space alone makes no field, so "a b  " gives two under a limit of 3.
  const Case cases[] = {
      {"empty", "", SIZE_MAX, {}},
      {"white space only", " \t\r\n", SIZE_MAX, {}},
      {"one", "package:a", SIZE_MAX, {"package:a"}},
      {"runs of every kind", "\ta  b\v\fc\r\n", SIZE_MAX, {"a", "b", "c"}},
      {"the rest kept as it is",
       "1 755  4 root root /a  b ",
       6,
       {"1", "755", "4", "root", "root", "/a  b "}},
      {"fewer than the limit", "1 755", 6, {"1", "755"}},
      {"no rest after the last", "a b  ", 3, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fields(c.text, c.max_fields), c.want);
  }
}

}  // namespace
}  // namespace support
