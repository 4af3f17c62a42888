/*
 * Puts one table of encoded texts through DecodeBase64 twice, once under the lenient rule and once
 * under the canonical one, and compares each result with its own column. The rows show where the
 * rules part: padding and leftover bits. Since both columns are std::expected, one comparison
 * covers decoded bytes and faults alike.
 */
#include "support/base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Base64Test, BothRules) {
  struct Case {
    const char* name;
    std::string text;
    // What each rule gives: the bytes, or the fault.
    std::expected<std::string, Base64Fault> lenient, canonical;
  };
  const auto bad = std::unexpected(Base64Fault::kMalformed);
  // "Zh" carries 12 bits for one byte: h is 33, binary 100001, so its low four bits 0001 are left
  // over. Lenient drops them; canonical wants zeros, as in "Zg".
  const auto non_canonical = std::unexpected(Base64Fault::kNonCanonical);
  const Case cases[] = {
      {"empty", "", "", ""},
      {"whole groups", "Zm9vYmFy", "foobar", "foobar"},
      {"two left over", "Zm9vYg", "foob", "foob"},
      {"three left over", "Zm9vYmE", "fooba", "fooba"},
      {"one padding", "Zm9vYmE=", "fooba", bad},
      {"two padding", "Zm9vYg==", "foob", bad},
      {"padding without a multiple of four", "Zm9vYg=", bad, bad},
      {"padding in the middle", "Zg==Zg==", bad, bad},
      {"three padding", "Zm9v====", bad, bad},
      {"one character", "Z", bad, bad},
      {"five characters", "Zm9vY", bad, bad},
      {"outside the alphabet", "Zm9v-_", bad, bad},
      {"white space", " Zm9v", bad, bad},
      {"all of the alphabet", "+/+/", std::string("\xfb\xff\xbf", 3),
       std::string("\xfb\xff\xbf", 3)},
      {"trailing bits set, two left over", "Zh", "f", non_canonical},
      {"trailing bits set, three left over", "Zm9", "fo", non_canonical},
      {"trailing bits set behind padding", "Zh==", "f", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBase64(c.text, kBase64Lenient), c.lenient);
    EXPECT_EQ(DecodeBase64(c.text, kBase64Canonical), c.canonical);
  }
}

}  // namespace
}  // namespace support
