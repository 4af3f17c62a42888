// The age writer's and reader's primitives, forwarded to support/crypto.
#include "support/age/primitives.h"

#include "support/base/base64.h"

#include <vector>

namespace support::age::detail {
namespace {

// "age: <what and the library's reason>".
Error AgeError(const Error& e) {
  return Error(fmt::format("age: {}", e.message()), e);
}

}  // namespace

Status RandomBytes(std::span<std::uint8_t> out) {
  if (auto st = crypto::RandomBytes(out); !st) {
    return std::unexpected(Error("age: random bytes: " + st.error().message(), st.error()));
  }
  return {};
}

Result<std::array<std::uint8_t, 32>> HkdfSha256(Bytes ikm, Bytes salt, std::string_view info) {
  auto out = crypto::HkdfSha256(ikm, salt, info);
  if (!out) return std::unexpected(AgeError(out.error()));
  return *out;
}

Result<std::array<std::uint8_t, 32>> HmacSha256(Bytes key, Bytes data) {
  auto out = crypto::HmacSha256(key, data);
  if (!out) return std::unexpected(AgeError(out.error()));
  return *out;
}

Result<X25519KeyPair> X25519Generate() {
  auto out = crypto::X25519Generate();
  if (!out) return std::unexpected(AgeError(out.error()));
  return *out;
}

Result<std::array<std::uint8_t, 32>> X25519PublicKey(Bytes secret) {
  auto out = crypto::X25519PublicKey(secret);
  if (!out) return std::unexpected(AgeError(out.error()));
  return *out;
}

Result<std::array<std::uint8_t, 32>> X25519Shared(Bytes secret, Bytes peer) {
  auto out = crypto::X25519Shared(secret, peer);
  if (!out) return std::unexpected(AgeError(out.error()));
  if (!*out) return Fail("age: X25519 key agreement failed: the recipient is a low-order point");
  return **out;
}

Result<std::unique_ptr<ChaChaPoly>> ChaChaPoly::New(Bytes key) {
  auto aead = crypto::ChaCha20Poly1305::New(key, crypto::ChaCha20Poly1305::Direction::kSeal);
  if (!aead) return std::unexpected(AgeError(aead.error()));
  return std::unique_ptr<ChaChaPoly>(new ChaChaPoly(std::move(*aead)));
}

Result<std::unique_ptr<ChaChaPoly>> ChaChaPoly::NewOpener(Bytes key) {
  auto aead = crypto::ChaCha20Poly1305::New(key, crypto::ChaCha20Poly1305::Direction::kOpen);
  if (!aead) return std::unexpected(AgeError(aead.error()));
  return std::unique_ptr<ChaChaPoly>(new ChaChaPoly(std::move(*aead)));
}

ChaChaPoly::~ChaChaPoly() = default;

Status ChaChaPoly::Seal(Bytes nonce, Bytes plaintext, std::string& out) {
  if (auto st = aead_->Seal(nonce, plaintext, out); !st) {
    return std::unexpected(AgeError(st.error()));
  }
  return {};
}

Status ChaChaPoly::Open(Bytes nonce, Bytes sealed, std::string& out) {
  if (nonce.size() != kAeadNonceBytes) return Fail("age: bad nonce length");
  if (sealed.size() < kTagBytes)
    return std::unexpected(Error("age: sealed data too short", ErrorKind::kCorrupt));
  auto ok = aead_->Open(nonce, sealed, out);
  if (!ok) return std::unexpected(AgeError(ok.error()));
  if (!*ok) return std::unexpected(Error("age: authentication failed", ErrorKind::kCorrupt));
  return {};
}

Result<std::string> ChaCha20Unauthenticated(Bytes key, Bytes nonce, Bytes data) {
  auto out = crypto::ChaCha20(key, nonce, data);
  if (!out) return std::unexpected(AgeError(out.error()));
  return *out;
}

bool EqualConstantTime(Bytes a, Bytes b) {
  return crypto::EqualConstantTime(a, b);
}

Result<std::string> DecodeBase64NoPad(std::string_view text) {
  auto decoded = DecodeBase64(text, kBase64Canonical);
  if (decoded) return std::move(*decoded);
  if (decoded.error() == Base64Fault::kNonCanonical) return Fail("age: non-canonical base64");
  return Fail("age: malformed base64");
}

std::string Base64NoPad(Bytes data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

}  // namespace support::age::detail
