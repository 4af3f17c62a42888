// Parsing of age X25519 recipients.
#include "support/age/recipient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support/age/bech32.h"

namespace support::age {
namespace {

// This key has 62 characters, so the index just past its end is 62; the white space case below
// relies on that.
constexpr std::string_view kValid =
    "age1wy47xgfhrsfcymqzl68gkjx45466r7ydap3mffhpd544xnhem3pqkrl9lx";

std::string Upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::toupper is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

TEST(RecipientTest, ParsesAndFormatsAValidKey) {
  auto r = ParseX25519Recipient(kValid);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(FormatX25519Recipient(*r), kValid);
}

TEST(RecipientTest, RejectsBadKeysWithClearTexts) {
  std::string mixed(kValid);
  // Index 10 holds the letter f. A digit there would be left unchanged by toupper and the key
  // would stay valid.
  mixed[10] = static_cast<char>(std::toupper(mixed[10]));
  std::string bad_checksum(kValid);
  // Both x and y belong to the Bech32 alphabet, so the swap reaches the checksum instead of
  // failing as a bad character.
  bad_checksum.back() = bad_checksum.back() == 'x' ? 'y' : 'x';
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Positions in the messages count from 0: the b in age1b is at 4. The other-prefix and short-key
  // texts are built with EncodeBech32 so that their checksums hold and the later checks on prefix
  // and length are reached. In age1qqqqq five characters follow the separator, fewer than the six
  // of a checksum.
  const Case cases[] = {
      {"empty", "", "empty recipient"},
      {"two keys", std::string(kValid) + "\n" + std::string(kValid),
       "unexpected white space at position 62"},
      {"secret key", "AGE-SECRET-KEY-192H5U5U60EGPPU2MWSR34MM42N03QCTJ4R6TGFUL78FFQAG6F0JQGDQ0DV",
       "this is an age identity (secret key), not a recipient (public key)"},
      {"bad checksum", bad_checksum, "invalid checksum"},
      {"mixed case", mixed, "mixed case"},
      // Valid Bech32, but age -r refuses it.
      {"upper case", Upper(kValid), "recipient must be lower case"},
      {"other prefix", EncodeBech32("bc", std::vector<std::uint8_t>(32, 7)),
       "unknown recipient type \"bc\", want \"age\""},
      {"short key", EncodeBech32("age", std::vector<std::uint8_t>(31, 7)),
       "invalid key length 31 bytes, want 32"},
      {"no separator", "agexyz", "separator '1' not found"},
      {"bad character", "age1bqqqqqqqq", "invalid character 'b' at position 4"},
      {"control character", std::string("age1\x01qqq"), "invalid character 0x01 at position 4"},
      {"too short", "age1qqqqq", "too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseX25519Recipient(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace support::age
