// The age stream reader against files from the real age tool and from our
// writer, and every kind of damage it must name.
#include "support/age/decrypt_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <tuple>

#include "support/age/encrypt_writer.h"
#include "testing/archive_tools.h"

namespace support::age {
namespace {

using namespace testing_archive;

// Plaintext bytes per chunk; on disk each chunk is followed by a 16-byte tag, which the offsets
// below have to add.
constexpr size_t kChunk = kPayloadChunkBytes;

// Decrypts `file` whole; the plaintext, or the error.
Result<std::string> Decrypt(const std::string& file, std::span<const X25519Identity> ids) {
  // The 7000-byte buffer does not divide the chunk size, so reads stop and resume in the middle of
  // chunks. On a failure the plaintext copied so far is dropped and the error alone is returned.
  StringReader in(file);
  auto reader = DecryptReader::Start(in, ids);
  if (!reader) return std::unexpected(reader.error());
  StringWriter out;
  std::array<char, 7000> buffer;
  if (auto s = Copy(**reader, out, buffer); !s) return std::unexpected(s.error());
  return out.text();
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Keys {
  std::vector<X25519Identity> identities;
  X25519Recipient recipient;
};

Keys TestKeys(const TempDir& dir) {
  AgeIdentity id = MakeAgeIdentity(dir);
  auto identities = ParseIdentityFile(ReadFile(id.identity_path));
  EXPECT_TRUE(identities) << identities.error().message();
  return {*identities, *ParseX25519Recipient(id.recipient)};
}

std::string Encrypt(const X25519Recipient& r, const std::string& plain) {
  StringWriter out;
  auto w = EncryptWriter::Start(out, r);
  EXPECT_TRUE(w && (*w)->Write(plain) && (*w)->Close());
  return out.text();
}

TEST(DecryptReaderTest, ReadsWhatAgeAndOurWriterWrite) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen");
  TempDir dir;
  AgeIdentity id = MakeAgeIdentity(dir);
  Keys keys{*ParseIdentityFile(ReadFile(id.identity_path)), *ParseX25519Recipient(id.recipient)};
  // The sizes sit on both sides of a chunk edge, where the last-chunk mark is easiest to get
  // wrong, plus the empty payload and a longer one with a short last chunk.
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 77}) {
    SCOPED_TRACE(size);
    const std::string plain = MakeData(size, "random", size + 3);
    WriteFile(dir / "plain", plain);
    ASSERT_EQ(
        RunShell("age -r " + id.recipient + " -o " + Q(dir / "by_age") + " " + Q(dir / "plain"))
            .status,
        0);
    // Reading the real tool's file matters as much as the round trip below: a mistake shared by
    // our writer and reader would cancel out there.
    auto by_age = Decrypt(ReadFile(dir / "by_age"), keys.identities);
    ASSERT_TRUE(by_age) << by_age.error().message();
    EXPECT_EQ(*by_age, plain);
    auto ours = Decrypt(Encrypt(keys.recipient, plain), keys.identities);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(*ours, plain);
  }
}

TEST(DecryptReaderTest, NamesEveryDamage) {
  TARNWICK_REQUIRE_TOOLS("age-keygen");
  TempDir dir;
  Keys keys = TestKeys(dir);
  TempDir other_dir;
  Keys other = TestKeys(other_dir);
  const std::string plain = MakeData(3 * kChunk + 500, "random", 9);
  const std::string file = Encrypt(keys.recipient, plain);
  // Exactly two full chunks, so the last one has no room left and a single extra byte can't belong
  // to it.
  const std::string full = Encrypt(keys.recipient, plain.substr(0, 2 * kChunk));
  // The MAC is 32 bytes, which take 43 base64 characters without padding. The 16-byte nonce
  // follows the header, so chunk 0 starts at payload and chunk 1 at payload + sealed.
  const size_t header = file.find("\n--- ") + 49;  // "\n--- " + 43 + "\n"
  const size_t payload = header + 16;
  const size_t sealed = kChunk + 16;
  auto flip = [&](size_t at) {
    std::string f = file;
    f[at] ^= 0x20;
    return f;
  };
  // An unknown stanza in front of ours: skipped, but the MAC no longer holds.
  std::string unknown = file;
  unknown.insert(std::string("age-encryption.org/v1\n").size(), "-> other-kind arg\nAAAA\n");
  // The MAC here has the right shape but was not computed for this header. The expected wrong-key
  // error shows that finding a matching identity comes before the MAC check.
  std::string only_unknown =
      "age-encryption.org/v1\n-> other-kind arg\nAAAA\n--- " + std::string(43, 'A') + "\n";
  // A cut on a chunk boundary leaves chunk 0 intact but not marked as last, so the reader can say
  // the data ended early. A cut 100 bytes into chunk 1 leaves a short piece whose tag fails, which
  // looks the same as damage and is reported as corrupt. Authentication errors give the offset
  // where the chunk starts, not the offset of the bad byte: the flip at payload + 10 is reported
  // at payload.
  struct Case {
    const char* name;
    std::string data;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"cut in the header", file.substr(0, 30), ErrorKind::kTruncated,
       "age: the data ends early, after 30 bytes"},
      {"cut before the nonce ends", file.substr(0, header + 5), ErrorKind::kTruncated,
       fmt::format("age: the data ends early, after {} bytes", header + 5)},
      {"cut at a chunk boundary", file.substr(0, payload + sealed), ErrorKind::kTruncated,
       fmt::format("age: the data ends early, after {} bytes", payload + sealed)},
      {"cut inside a chunk", file.substr(0, payload + sealed + 100), ErrorKind::kCorrupt,
       fmt::format("age: chunk 1 failed authentication (at byte {}): the data is damaged or cut",
                   payload + sealed)},
      {"flipped payload byte", flip(payload + 10), ErrorKind::kCorrupt,
       fmt::format("age: chunk 0 failed authentication (at byte {})", payload)},
      {"other MAC",
       [&] {
         std::string f = file;
         // This is the fourth character from the end of the MAC, not the last, whose spare bits
         // could make a changed value invalid base64 instead of a different MAC.
         f[header - 5] = f[header - 5] == 'A' ? 'B' : 'A';  // still base64
         return f;
       }(),
       ErrorKind::kCorrupt, "age: header MAC mismatch"},
      {"data after a full last chunk", full + "x", ErrorKind::kCorrupt,
       fmt::format("age: data after the last chunk (at byte {})", full.size())},
      {"unknown stanza added", unknown, ErrorKind::kCorrupt, "age: header MAC mismatch"},
      {"only an unknown stanza", only_unknown, ErrorKind::kWrongKey,
       "age: no identity matched any of the recipients"},
      {"not age", "PK\3\4 something\n", ErrorKind::kCorrupt, "age: not an age v1 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decrypt(c.data, keys.identities);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // With the caller's knowledge of how the plaintext ends, a cut inside the
  // last chunk is told from damage to it.
  auto ends_with_tail = [&](std::string_view tail) {
    return tail.ends_with(plain.substr(plain.size() - 8));
  };
  // The last chunk holds 500 bytes and a 16-byte tag. Cutting 100 bytes leaves 416, so the
  // plaintext's final 8 bytes are gone and the result is truncated. Flipping the byte at that same
  // offset, 416, keeps the length, and as ChaCha20 is a stream cipher it spoils one plaintext byte
  // and leaves the ending recognisable, so the result is corrupt.
  for (const auto& [name, data, kind] :
       {std::tuple{"cut inside the last chunk", file.substr(0, file.size() - 100),
                   ErrorKind::kTruncated},
        std::tuple{"damaged last chunk", flip(file.size() - 100), ErrorKind::kCorrupt}}) {
    SCOPED_TRACE(name);
    StringReader in(data);
    auto reader = DecryptReader::Start(in, keys.identities, ends_with_tail);
    // The header is untouched in both cases, so the start must succeed and the error must come
    // from the copy.
    ASSERT_TRUE(reader) << reader.error().message();
    StringWriter out;
    std::array<char, 7000> buffer;
    auto s = Copy(**reader, out, buffer);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), kind) << s.error().message();
  }

  auto wrong = Decrypt(file, other.identities);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kWrongKey);
}

TEST(DecryptReaderTest, IdentityFilesAsAgeReadsThem) {
  TARNWICK_REQUIRE_TOOLS("age-keygen");
  TempDir dir;
  AgeIdentity id = MakeAgeIdentity(dir);
  const std::string text = ReadFile(id.identity_path);
  auto ids = ParseIdentityFile(text);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 1u);
  // Formatting the parsed public key back to the recipient text proves that it belongs to the
  // secret key in the file.
  EXPECT_EQ(FormatX25519Recipient({ids->front().public_key}), id.recipient);
  // Runs from the key to the end of the file, leaving out the comment lines that come before it.
  const std::string key_line = text.substr(text.find("AGE-SECRET-KEY-1"));
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } bad[] = {
      {"empty", "# nothing\n\n", "no identities found"},
      {"a recipient", id.recipient + "\n", "line 1: not an age secret key (AGE-SECRET-KEY-1...)"},
      {"lower case", "# c\n" + Lower(key_line), "line 2: secret key must be upper case"},
      {"garbage", "AGE-SECRET-KEY-1QQQ\n", "line 1: malformed secret key"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto got = ParseIdentityFile(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace support::age
