// TrimmingWriter: the trimmed text, whatever the pieces it arrives in.
#include "support/base/strings.h"

#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(TrimmingWriter, PassesOnWhatTrimSpaceLeavesInAnyPieces) {
  const std::string texts[] = {
      "", " \n\t", "{\"a\"}", "\n\f {\"a\"}\r\n\n{\"b\"} \v\n\n", "x  y\n\nz",
  };
  for (const std::string& text : texts) {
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

}  // namespace
}  // namespace support
