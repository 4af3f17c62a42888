// The primitives the age format needs, from support/crypto, with their
// failures worded as age's. Nothing here implements cryptography.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/crypto/crypto.h"

namespace support::age::detail {

using Bytes = std::span<const std::uint8_t>;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kAeadNonceBytes = 12;

Status RandomBytes(std::span<std::uint8_t> out);

// HKDF-SHA-256 with 32 bytes of output. An empty salt is the RFC's default salt.
Result<std::array<std::uint8_t, 32>> HkdfSha256(Bytes ikm, Bytes salt, std::string_view info);

Result<std::array<std::uint8_t, 32>> HmacSha256(Bytes key, Bytes data);

// An X25519 key pair freshly drawn from the secure generator.
using X25519KeyPair = crypto::X25519KeyPair;
Result<X25519KeyPair> X25519Generate();
// The public key of the X25519 secret key `secret` (X25519(secret, 9)).
Result<std::array<std::uint8_t, 32>> X25519PublicKey(Bytes secret);
// X25519(secret, peer); fails when the result is all zero (a low-order peer key).
Result<std::array<std::uint8_t, 32>> X25519Shared(Bytes secret, Bytes peer);

// ChaCha20-Poly1305 with a fixed key, made for one direction: Seal appends
// ciphertext and tag to `out`; Open checks the tag of `sealed` (ciphertext
// then tag) and appends the plaintext to `out`, or fails with kCorrupt and
// appends nothing.
class ChaChaPoly {
 public:
  static Result<std::unique_ptr<ChaChaPoly>> New(Bytes key);
  static Result<std::unique_ptr<ChaChaPoly>> NewOpener(Bytes key);
  ~ChaChaPoly();
  Status Seal(Bytes nonce, Bytes plaintext, std::string& out);
  Status Open(Bytes nonce, Bytes sealed, std::string& out);

 private:
  explicit ChaChaPoly(std::unique_ptr<crypto::ChaCha20Poly1305> aead) : aead_(std::move(aead)) {}
  std::unique_ptr<crypto::ChaCha20Poly1305> aead_;
};

// ChaCha20 alone (RFC 8439, block counter from 1 as in ChaCha20-Poly1305):
// the plaintext of `data` without any authentication. Only for wording a
// verdict about data that failed authentication; never handed out as data.
Result<std::string> ChaCha20Unauthenticated(Bytes key, Bytes nonce, Bytes data);

// Standard base64 without padding, as age headers use it.
std::string Base64NoPad(Bytes data);
// The inverse; refuses padding, other characters and non-canonical trailing bits.
Result<std::string> DecodeBase64NoPad(std::string_view text);

// Compares in time that does not depend on where the inputs differ.
bool EqualConstantTime(Bytes a, Bytes b);

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace support::age::detail
