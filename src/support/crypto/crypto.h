// The cryptographic primitives the tool uses, behind one interface whatever
// library provides them: digests, random bytes, HMAC and HKDF over SHA-256,
// X25519 and ChaCha20-Poly1305. No library type appears here; each backend
// (OpenSSL's libcrypto or libgcrypt, chosen when the build is configured)
// implements these declarations in a file of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/base/error.h"

// The backend's name, as an inline namespace, so that a test program can
// hold both backends' code; set by the support_crypto library one links.
#ifndef TARNWICK_CRYPTO_NS
#error "link a support_crypto library, which defines TARNWICK_CRYPTO_NS"
#endif

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {

using Bytes = std::span<const std::uint8_t>;

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The name of the library behind these functions ("OpenSSL", "libgcrypt").
std::string_view BackendName();

enum class DigestAlgorithm { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };

// The digest's length in bytes.
size_t DigestSize(DigestAlgorithm algorithm);

// The digest of `data`, as raw bytes.
std::string Digest(DigestAlgorithm algorithm, std::string_view data);

// A digest computed over bytes passed in pieces.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything passed so far, as raw bytes; the hasher starts
  // over afterwards. Fails only when the library itself failed.
  Result<std::string> Finish();

 private:
  struct State;
  DigestAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

// Fills `out` from the library's cryptographically secure generator.
Status RandomBytes(std::span<std::uint8_t> out);

// HMAC-SHA-256 of `data` under `key`.
Result<std::array<std::uint8_t, 32>> HmacSha256(Bytes key, Bytes data);

// HKDF-SHA-256 (RFC 5869) with 32 bytes of output. An empty salt is the
// RFC's default salt.
Result<std::array<std::uint8_t, 32>> HkdfSha256(Bytes ikm, Bytes salt, std::string_view info);

struct X25519KeyPair {
  std::array<std::uint8_t, 32> secret;
  std::array<std::uint8_t, 32> share;
};
// A key pair freshly drawn from the secure generator.
Result<X25519KeyPair> X25519Generate();
// X25519(secret, 9): the public key of `secret`.
Result<std::array<std::uint8_t, 32>> X25519PublicKey(Bytes secret);
// X25519(secret, peer); nothing when the result is all zero, which is what
// a low-order peer key yields.
Result<std::optional<std::array<std::uint8_t, 32>>> X25519Shared(Bytes secret, Bytes peer);

inline constexpr size_t kAeadTagBytes = 16;
inline constexpr size_t kAeadNonceBytes = 12;

// ChaCha20-Poly1305 (RFC 8439) with a fixed 32-byte key and no associated
// data.
class ChaCha20Poly1305 {
 public:
  enum class Direction { kSeal, kOpen };
  static Result<std::unique_ptr<ChaCha20Poly1305>> New(Bytes key, Direction direction);
  ~ChaCha20Poly1305();
  // Appends the ciphertext and the tag of `plaintext` to `out`.
  Status Seal(Bytes nonce, Bytes plaintext, std::string& out);
  // Checks the tag of `sealed` (ciphertext then tag) and appends the
  // plaintext to `out`; false, with nothing appended, when the tag does not
  // match.
  Result<bool> Open(Bytes nonce, Bytes sealed, std::string& out);

  struct State;

 private:
  explicit ChaCha20Poly1305(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ChaCha20 alone with the block counter starting at 1, as inside
// ChaCha20-Poly1305: the keystream applied to `data`, without any check.
Result<std::string> ChaCha20(Bytes key, Bytes nonce, Bytes data);

// Compares in time that does not depend on where the inputs differ.
bool EqualConstantTime(Bytes a, Bytes b);

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
