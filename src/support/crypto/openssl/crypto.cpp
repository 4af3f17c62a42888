// The primitives of crypto.h on OpenSSL 3's libcrypto.
#include "support/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <vector>

#include "support/crypto/openssl/openssl_common.h"

namespace support::crypto {
// Implements digests, HMAC, HKDF, X25519 and ChaCha20 with and without Poly1305 on libcrypto's EVP
// layer and its HMAC call. Most functions are one-shot: they build a context, run it and free it
// before returning. Hasher and ChaCha20Poly1305 instead keep a context in a private State between
// calls, so one object carries mutable state and its calls must not overlap. OpenSSL leaves
// failure details in a per-thread error queue, and the error paths that read it also empty it, so
// that one failure does not colour the text of the next.
inline namespace TARNWICK_CRYPTO_NS {
namespace {

// These deleters let the unique_ptr aliases below release OpenSSL objects on every exit, including
// early error returns.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// "<what>: <OpenSSL's reason>", draining OpenSSL's error queue.
Error ReasonError(std::string_view what) {
  // This takes the oldest queued error, usually the one nearest the cause. Later entries are
  // dropped by the clear below.
  unsigned long code = ERR_get_error();
  // The reason lookup returns null for codes that have no registered text, so those are shown in
  // hex, while an empty queue (code 0) gives "unknown error".
  std::string reason = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code)
                                                            : fmt::format("error {:#x}", code)
                            : "unknown error";
  ERR_clear_error();
  return Errorf("{}: {}", what, reason);
}

}  // namespace

// The returned methods are static objects owned by OpenSSL, so callers must not free them.
const EVP_MD* OpensslDigest(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return EVP_md5();
    case DigestAlgorithm::kSha1:
      return EVP_sha1();
    case DigestAlgorithm::kSha224:
      return EVP_sha224();
    case DigestAlgorithm::kSha256:
      return EVP_sha256();
    case DigestAlgorithm::kSha384:
      return EVP_sha384();
    case DigestAlgorithm::kSha512:
      return EVP_sha512();
  }
  // Reached only when the value matches no enumerator, which keeps the result usable by callers
  // that do not test for null.
  return EVP_sha256();
}

std::string OpensslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  // The _n form truncates to the buffer and always terminates it, so the conversion to std::string
  // on return is bounded.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string_view BackendName() {
  return "OpenSSL";
}

size_t DigestSize(DigestAlgorithm algorithm) {
  return static_cast<size_t>(EVP_MD_get_size(OpensslDigest(algorithm)));
}

std::string Digest(DigestAlgorithm algorithm, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, OpensslDigest(algorithm), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Running digest context plus a sticky success flag. Once ok is false it stays false until Finish
// replaces the whole State.
struct Hasher::State {
  explicit State(DigestAlgorithm algorithm)
      : md(EVP_MD_CTX_new()),
        ok(md != nullptr && EVP_DigestInit_ex(md, OpensslDigest(algorithm), nullptr) == 1) {}
  ~State() { EVP_MD_CTX_free(md); }
  // Must stay declared before ok, because members are initialised in declaration order and ok's
  // initialiser uses md.
  EVP_MD_CTX* md;
  bool ok;
};

Hasher::Hasher(DigestAlgorithm algorithm)
    : algorithm_(algorithm), state_(std::make_unique<State>(algorithm)) {}
Hasher::~Hasher() = default;
// A moved-from Hasher has a null state_, so it may only be destroyed or assigned to; Update and
// Finish would dereference null.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

// Failures are not reported here. They are recorded in ok, later updates are skipped, and Finish
// returns the error.
void Hasher::Update(std::string_view data) {
  if (state_->ok && !data.empty())
    state_->ok = EVP_DigestUpdate(state_->md, data.data(), data.size()) == 1;
}

Result<std::string> Hasher::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->md, md, &size) == 1;
  // Runs before the result is checked, so the object starts afresh after success or failure.
  // Update("a"), Finish, Update("b"), Finish yields the digest of "a" and then that of "b", not of
  // "ab".
  state_ = std::make_unique<State>(algorithm_);
  if (!ok) return Fail("digest failed");
  return std::string(reinterpret_cast<const char*>(md), size);
}

Status RandomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    ERR_clear_error();
    return Fail(reason != nullptr ? reason : "no random source");
  }
  return {};
}

Result<std::array<std::uint8_t, 32>> HkdfSha256(Bytes ikm, Bytes salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::unexpected(ReasonError("HKDF unavailable"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so this one can go at once, before the null
  // check returns.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(ReasonError("HKDF context"));

  // A mutable array because the parameter constructor takes a non-const char pointer. The
  // parameters store pointers, not copies, so this array and the caller's buffers must outlive the
  // derive call.
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()));
  // With no salt parameter, HKDF falls back to a salt of zero bytes as long as the hash output.
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  }
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                     const_cast<char*>(info.data()), info.size()));
  params.push_back(OSSL_PARAM_construct_end());

  std::array<std::uint8_t, 32> out{};
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  // Freed before the result is tested so that both outcomes release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(ReasonError("HKDF"));
  return out;
}

Result<std::array<std::uint8_t, 32>> HmacSha256(Bytes key, Bytes data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    return std::unexpected(ReasonError("HMAC"));
  }
  return out;
}

Result<X25519KeyPair> X25519Generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::unexpected(ReasonError("X25519 key generation"));
  }
  // Takes ownership straight after generation, so a failed export below still frees the key.
  Pkey key(raw);
  X25519KeyPair pair{};
  // The lengths work both ways: they pass in the buffer's capacity and come back as the bytes
  // written.
  size_t secret_len = pair.secret.size();
  size_t share_len = pair.share.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.secret.data(), &secret_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.share.data(), &share_len) != 1) {
    return std::unexpected(ReasonError("X25519 key export"));
  }
  return pair;
}

Result<std::array<std::uint8_t, 32>> X25519PublicKey(Bytes secret) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::array<std::uint8_t, 32> out{};
  size_t len = out.size();
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(ReasonError("X25519 public key"));
  }
  return out;
}

// There are three outcomes: an error when either key cannot be imported, an empty optional when no
// usable secret results, and otherwise the 32-byte secret.
Result<std::optional<std::array<std::uint8_t, 32>>> X25519Shared(Bytes secret, Bytes peer) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return std::unexpected(ReasonError("X25519 key import"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::array<std::uint8_t, 32> shared{};
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    // OpenSSL refuses exactly the all-zero result, which is what a low-order key yields.
    ERR_clear_error();
    return std::nullopt;
  }
  std::uint8_t any = 0;
  // ORs all the bytes together without an early exit, so any ends at zero only if every byte is
  // zero, and the time taken does not depend on where a nonzero byte sits.
  for (std::uint8_t b : shared) any |= b;
  if (len != shared.size() || any == 0) return std::nullopt;
  return shared;
}

struct ChaCha20Poly1305::State {
  CipherCtx ctx;
  Direction direction;
};

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

Result<std::unique_ptr<ChaCha20Poly1305>> ChaCha20Poly1305::New(Bytes key, Direction direction) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const bool seal = direction == Direction::kSeal;
  // The length is tested first because OpenSSL receives a bare pointer and reads 32 bytes from it.
  if (!ctx || key.size() != 32 ||
      (seal ? EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
            : EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nullptr)) != 1) {
    return std::unexpected(ReasonError("ChaCha20-Poly1305 setup"));
  }
  return std::unique_ptr<ChaCha20Poly1305>(
      new ChaCha20Poly1305(std::make_unique<State>(State{std::move(ctx), direction})));
}

// Appends ciphertext and then tag to out, keeping what is already there. The caller must never
// repeat a nonce under one key, as nothing here tracks them. The plaintext must not point into
// out, since the resize may move its storage.
Status ChaCha20Poly1305::Seal(Bytes nonce, Bytes plaintext, std::string& out) {
  if (nonce.size() != kAeadNonceBytes) return Fail("bad nonce length");
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  size_t start = out.size();
  // With 5 bytes already in out, 10 of plaintext and a 16-byte tag, out grows to 31: ciphertext at
  // 5 to 14, tag at 15 to 30.
  out.resize(start + plaintext.size() + kAeadTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0;
  int tail = 0;
  // Null cipher and key keep those set by New, so only the nonce changes per message. The tag can
  // be read only after the final step, which therefore also runs for empty plaintext.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx, dst, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, dst + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes),
                          dst + plaintext.size()) != 1) {
    out.resize(start);
    return std::unexpected(ReasonError("ChaCha20-Poly1305 seal"));
  }
  return {};
}

// False means the input did not open, as with a wrong tag; an error is returned only for a bad
// nonce length. On success the plaintext is appended to out.
Result<bool> ChaCha20Poly1305::Open(Bytes nonce, Bytes sealed, std::string& out) {
  if (nonce.size() != kAeadNonceBytes) return Fail("bad nonce length");
  if (sealed.size() < kAeadTagBytes) return false;
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  // A 26-byte input holds 10 bytes of ciphertext before its 16-byte tag. An input of exactly 16 is
  // an empty message whose tag is still checked.
  const size_t plain = sealed.size() - kAeadTagBytes;
  const size_t start = out.size();
  out.resize(start + plain);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0;
  int tail = 0;
  // Decryption writes to out before the tag is verified. The expected tag must be set before the
  // final step, which does the comparison.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (plain > 0 &&
       EVP_DecryptUpdate(ctx, dst, &len, sealed.data(), static_cast<int>(plain)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes),
                          const_cast<std::uint8_t*>(sealed.data() + plain)) != 1 ||
      EVP_DecryptFinal_ex(ctx, dst + len, &tail) != 1 || static_cast<size_t>(len + tail) != plain) {
    ERR_clear_error();
    // Cuts the unverified plaintext back off, leaving out at its original length.
    out.resize(start);
    return false;
  }
  return true;
}

Result<std::string> ChaCha20(Bytes key, Bytes nonce, Bytes data) {
  if (key.size() != 32 || nonce.size() != kAeadNonceBytes) return Fail("bad key or nonce");
  // OpenSSL's 16-byte IV is a 4-byte little-endian block counter followed by the 12-byte nonce.
  // Starting at 1 skips the first 64 keystream bytes, the block the AEAD form reserves for its
  // Poly1305 key.
  std::array<std::uint8_t, 16> iv{1, 0, 0, 0};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size(), '\0');
  int len = 0;
  // The cipher XORs data with a keystream, so encrypting and decrypting are the same operation,
  // and applying this function twice restores the input. No tag is produced or checked.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()) == 1 &&
      (data.empty() || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                                         &len, data.data(), static_cast<int>(data.size())) == 1);
  if (!ok) return std::unexpected(ReasonError("ChaCha20"));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
