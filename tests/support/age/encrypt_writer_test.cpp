// The age stream writer against the real age tool, and its edge cases.
#include "support/age/encrypt_writer.h"

#include <gtest/gtest.h>

#include <regex>

#include "testing/archive_tools.h"

namespace support::age {
namespace {

using namespace testing_archive;

constexpr size_t kChunk = kPayloadChunkBytes;
constexpr size_t kTag = 16;

// Size of the header: everything up to and including the line "--- <mac>\n".
size_t HeaderSize(const std::string& file) {
  size_t mac = file.find("\n--- ");
  return file.find('\n', mac + 1) + 1;
}

TEST(EncryptWriterTest, HeaderHasTheV1Layout) {
  X25519Recipient r =
      *ParseX25519Recipient("age1wy47xgfhrsfcymqzl68gkjx45466r7ydap3mffhpd544xnhem3pqkrl9lx");
  StringWriter out;
  auto w = EncryptWriter::Start(out, r);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->Close());
  const std::string& f = out.text();
  std::string header = f.substr(0, HeaderSize(f));
  EXPECT_TRUE(std::regex_match(header, std::regex("age-encryption\\.org/v1\n"
                                                  "-> X25519 [A-Za-z0-9+/]{43}\n"
                                                  "[A-Za-z0-9+/]{43}\n"
                                                  "--- [A-Za-z0-9+/]{43}\n")))
      << header;
  // Empty payload: the nonce and one empty, sealed last chunk.
  EXPECT_EQ(f.size(), header.size() + 16 + kTag);
}

TEST(EncryptWriterTest, RoundTripsThroughAgeAtChunkEdges) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen");
  TempDir dir;
  AgeIdentity id = MakeAgeIdentity(dir);
  X25519Recipient r = *ParseX25519Recipient(id.recipient);
  const size_t sizes[] = {0,          1,          kChunk - 1,     kChunk,
                          kChunk + 1, 2 * kChunk, 2 * kChunk + 1, 5 * kChunk + 12345};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string plain = MakeData(size, "random", size + 1);
    StringWriter out;
    auto w = EncryptWriter::Start(out, r);
    ASSERT_TRUE(w) << w.error().message();
    // Uneven pieces, so that chunk boundaries fall inside writes.
    for (size_t pos = 0, step = 1; pos < plain.size(); pos += step, step = step * 3 + 7) {
      ASSERT_TRUE((*w)->Write(std::string_view(plain).substr(pos, step)));
    }
    ASSERT_TRUE((*w)->Close());

    // One chunk per started 64 KiB, and one (empty) chunk for an empty payload;
    // an exact multiple ends with a full chunk, not an extra empty one.
    size_t chunks = size == 0 ? 1 : (size + kChunk - 1) / kChunk;
    EXPECT_EQ(out.text().size(), HeaderSize(out.text()) + 16 + size + chunks * kTag);

    WriteFile(dir / "f.age", out.text());
    CommandResult dec = AgeDecrypt(id, dir / "f.age", dir / "f.out");
    ASSERT_EQ(dec.status, 0) << dec.output;
    EXPECT_TRUE(ReadFile(dir / "f.out") == plain);

    // Decryption must notice a missing final byte.
    WriteFile(dir / "t.age", out.text().substr(0, out.text().size() - 1));
    EXPECT_NE(AgeDecrypt(id, dir / "t.age", dir / "t.out").status, 0);
  }
}

TEST(EncryptWriterTest, DownstreamFailureRepeatsAndStopsTheStream) {
  X25519Recipient r =
      *ParseX25519Recipient("age1wy47xgfhrsfcymqzl68gkjx45466r7ydap3mffhpd544xnhem3pqkrl9lx");
  FailingSink sink(1000);  // the header fits, the first chunk does not
  auto w = EncryptWriter::Start(sink, r);
  ASSERT_TRUE(w) << w.error().message();
  std::string data(3 * kChunk, 'x');
  auto first = (*w)->Write(data);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "sink full");
  auto again = (*w)->Write("y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sink full");
  auto close = (*w)->Close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), "sink full");
}

TEST(EncryptWriterTest, StartFailsForHeaderWriteAndLowOrderKey) {
  X25519Recipient good =
      *ParseX25519Recipient("age1wy47xgfhrsfcymqzl68gkjx45466r7ydap3mffhpd544xnhem3pqkrl9lx");
  FailingSink nothing(0);
  auto w = EncryptWriter::Start(nothing, good);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "sink full");

  X25519Recipient zero{};  // the all-zero point: every shared secret would be zero
  StringWriter out;
  auto z = EncryptWriter::Start(out, zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(),
            "age: X25519 key agreement failed: the recipient is a low-order point");
  EXPECT_EQ(out.text(), "");
}

TEST(EncryptWriterTest, WriteAfterCloseFails) {
  X25519Recipient r =
      *ParseX25519Recipient("age1wy47xgfhrsfcymqzl68gkjx45466r7ydap3mffhpd544xnhem3pqkrl9lx");
  StringWriter out;
  auto w = EncryptWriter::Start(out, r);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  auto s = (*w)->Write("x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "age: write to a closed stream");
  EXPECT_TRUE((*w)->Close());
}

}  // namespace
}  // namespace support::age
