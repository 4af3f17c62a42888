// The primitives of support/crypto against published vectors, whichever
// backend this program is linked with.
#include "support/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/strings.h"

namespace support::crypto {
namespace {

// Checks digests, key derivation, X25519 and ChaCha20-Poly1305 mostly against fixed hex values,
// and random or generated output by how its parts relate. Unhex turns the hex text into raw input
// bytes, while Hex and HexLower turn results back into text, so a mismatch prints readably.
// X25519Shared and Open answer on two levels: the outer result says whether the call worked, the
// inner one whether the input was accepted. The tests therefore assert the outer level before they
// look at the inner one.
std::string Unhex(std::string_view hex) {
  std::string out;
  // Only whole pairs are taken: "0b0c" gives two bytes, an empty string gives none, and an odd
  // last digit would be dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi throws if a pair does not start with a hex digit, so such a typo in a vector ends
    // the test with an exception.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// N is deduced from the array, so the text has 2 * N digits; zero bytes are kept because the
// length is passed explicitly.
template <size_t N>
std::string Hex(const std::array<std::uint8_t, N>& a) {
  return HexLower(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

TEST(CryptoTest, DigestsOfAbc) {
  struct Case {
    DigestAlgorithm algorithm;
    const char* hex;
  };
  const Case cases[] = {
      {DigestAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::kSha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {DigestAlgorithm::kSha256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {DigestAlgorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexLower(Digest(c.algorithm, "abc")), c.hex);
    // Two hex digits stand for one byte, so the 64 digits of the SHA-256 case require a DigestSize
    // of 32.
    EXPECT_EQ(DigestSize(c.algorithm) * 2, std::string_view(c.hex).size());
    // In pieces, twice: the hasher starts over after each digest.
    Hasher h(c.algorithm);
    for (int round = 0; round < 2; ++round) {
      h.Update("a");
      // An empty piece must change nothing: "a", "" and "bc" have to hash like "abc".
      h.Update("");
      h.Update("bc");
      auto d = h.Finish();
      ASSERT_TRUE(d);
      EXPECT_EQ(HexLower(*d), c.hex);
    }
  }
}

TEST(CryptoTest, HmacAndHkdf) {
  auto mac = HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"));
  ASSERT_TRUE(mac);
  EXPECT_EQ(Hex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  const std::string ikm(22, '\x0b');
  const std::string salt = Unhex("000102030405060708090a0b0c");
  const std::string info = Unhex("f0f1f2f3f4f5f6f7f8f9");
  // The expected value is 32 bytes long. HKDF output of a shorter length is the start of a longer
  // one, so this equals the first 32 bytes of a longer output for the same inputs.
  auto okm = HkdfSha256(AsBytes(ikm), AsBytes(salt), info);
  ASSERT_TRUE(okm);
  EXPECT_EQ(Hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  // An empty salt and an empty info are valid input and still give one fixed result.
  auto unsalted = HkdfSha256(AsBytes(ikm), {}, "");
  ASSERT_TRUE(unsalted);
  EXPECT_EQ(Hex(*unsalted), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(CryptoTest, X25519) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of the peer's coordinate is ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    const std::string scalar = Unhex(c.scalar);
    const std::string u = Unhex(c.u);
    auto shared = X25519Shared(AsBytes(scalar), AsBytes(u));
    // The outer test has to come first, as *shared may be read only when the call itself
    // succeeded.
    ASSERT_TRUE(shared && *shared) << c.scalar;
    EXPECT_EQ(Hex(**shared), c.out);
  }
  // This is the scalar of the last case above, now used to derive its own public key.
  const std::string alice =
      Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = X25519PublicKey(AsBytes(alice));
  ASSERT_TRUE(pub);
  EXPECT_EQ(Hex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  // A low-order point gives the all-zero secret, which is refused.
  const std::string zero(32, '\0');
  auto low = X25519Shared(AsBytes(alice), AsBytes(zero));
  ASSERT_TRUE(low);
  // The refusal is an empty inner value and not a failed call, so a caller has to check both
  // levels.
  EXPECT_FALSE(*low);

  // A generated pair differs on each run, so there is no fixed value to compare; deriving the
  // share again from the secret shows that the two halves belong together.
  auto pair = X25519Generate();
  ASSERT_TRUE(pair);
  auto again = X25519PublicKey(pair->secret);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, pair->share);
}

TEST(CryptoTest, ChaCha20Poly1305SealsAndOpens) {
  const std::string key(32, '\x42');
  const std::string nonce = Unhex("000000000000000000000001");
  // Both objects serve all three rounds, so state left over from one message, or from the rejected
  // one, would break the next.
  auto sealer = ChaCha20Poly1305::New(AsBytes(key), ChaCha20Poly1305::Direction::kSeal);
  auto opener = ChaCha20Poly1305::New(AsBytes(key), ChaCha20Poly1305::Direction::kOpen);
  ASSERT_TRUE(sealer && opener);
  // The lengths cover no data at all, less than one block, and many blocks with a partial end:
  // 70000 bytes are 1093 blocks of 64 and 48 bytes more.
  for (const std::string& plain : {std::string(), std::string("x"), std::string(70000, 'p')}) {
    std::string sealed = "head";
    ASSERT_TRUE((*sealer)->Seal(AsBytes(nonce), AsBytes(plain), sealed));
    // Seal appends to what the string holds: 4 bytes of "head", then ciphertext as long as the
    // plaintext, then the tag.
    ASSERT_EQ(sealed.size(), 4 + plain.size() + kAeadTagBytes);
    const std::string body = sealed.substr(4);
    // The ciphertext is ChaCha20 from block 1, as ChaCha20 alone gives it.
    auto stream = ChaCha20(AsBytes(key), AsBytes(nonce), AsBytes(plain));
    ASSERT_TRUE(stream);
    // Block 0 supplies the Poly1305 key, which is why the data starts at block 1. The tag is cut
    // off, since ChaCha20 alone makes none.
    EXPECT_EQ(*stream, body.substr(0, plain.size()));
    std::string opened = "pre";
    auto ok = (*opener)->Open(AsBytes(nonce), AsBytes(body), opened);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    EXPECT_EQ(opened, "pre" + plain);
    std::string tampered = body;
    // The last byte belongs to the tag, so one flipped bit there spoils the message even when the
    // plaintext is empty.
    tampered.back() = static_cast<char>(tampered.back() ^ 1);
    std::string none = "pre";
    auto bad = (*opener)->Open(AsBytes(nonce), AsBytes(tampered), none);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(*bad);
    // A rejected message must leave the output as it was, with no unverified plaintext appended.
    EXPECT_EQ(none, "pre");
  }
}

TEST(CryptoTest, RandomBytesAndConstantTimeCompare) {
  // Both arrays start as zeros, so a RandomBytes that reported success without filling them would
  // fail the comparison below.
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(EqualConstantTime(a, a));
  EXPECT_FALSE(EqualConstantTime(a, b));
  // Different lengths compare as unequal, even though the 31 bytes match the start of the 32.
  EXPECT_FALSE(EqualConstantTime(Bytes(a).first(31), a));
}

}  // namespace
}  // namespace support::crypto
