// OpenSSL calls behind the age writer.
#include "support/age/primitives.h"

#include "support/base/base64.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <vector>

namespace support::age::detail {
namespace {

// "age: <what>: <OpenSSL's reason>", draining OpenSSL's error queue.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string reason = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code)
                                                            : fmt::format("error {:#x}", code)
                            : "unknown error";
  ERR_clear_error();
  return Errorf("age: {}: {}", what, reason);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

}  // namespace

Status RandomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(OpenSslError("random bytes"));
  }
  return {};
}

Result<std::array<std::uint8_t, 32>> HkdfSha256(Bytes ikm, Bytes salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::unexpected(OpenSslError("HKDF unavailable"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(OpenSslError("HKDF context"));

  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()));
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  }
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                     const_cast<char*>(info.data()), info.size()));
  params.push_back(OSSL_PARAM_construct_end());

  std::array<std::uint8_t, 32> out{};
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(OpenSslError("HKDF"));
  return out;
}

Result<std::array<std::uint8_t, 32>> HmacSha256(Bytes key, Bytes data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    return std::unexpected(OpenSslError("HMAC"));
  }
  return out;
}

Result<X25519KeyPair> X25519Generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::unexpected(OpenSslError("X25519 key generation"));
  }
  Pkey key(raw);
  X25519KeyPair pair{};
  size_t secret_len = pair.secret.size();
  size_t share_len = pair.share.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.secret.data(), &secret_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.share.data(), &share_len) != 1) {
    return std::unexpected(OpenSslError("X25519 key export"));
  }
  return pair;
}

Result<std::array<std::uint8_t, 32>> X25519PublicKey(Bytes secret) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::array<std::uint8_t, 32> out{};
  size_t len = out.size();
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(OpenSslError("X25519 public key"));
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> X25519Shared(Bytes secret, Bytes peer) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return std::unexpected(OpenSslError("X25519 key import"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::array<std::uint8_t, 32> shared{};
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    ERR_clear_error();
    // OpenSSL refuses exactly the all-zero result, which is what a low-order key yields.
    return Fail("age: X25519 key agreement failed: the recipient is a low-order point");
  }
  std::uint8_t any = 0;
  for (std::uint8_t b : shared) any |= b;
  if (len != shared.size() || any == 0) {
    return Fail("age: X25519 key agreement failed: the recipient is a low-order point");
  }
  return shared;
}

Result<std::unique_ptr<ChaChaPoly>> ChaChaPoly::New(Bytes key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || key.size() != 32 ||
      EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(OpenSslError("ChaCha20-Poly1305 setup"));
  }
  return std::unique_ptr<ChaChaPoly>(new ChaChaPoly(ctx));
}

Result<std::unique_ptr<ChaChaPoly>> ChaChaPoly::NewOpener(Bytes key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || key.size() != 32 ||
      EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(OpenSslError("ChaCha20-Poly1305 setup"));
  }
  return std::unique_ptr<ChaChaPoly>(new ChaChaPoly(ctx));
}

ChaChaPoly::~ChaChaPoly() {
  EVP_CIPHER_CTX_free(ctx_);
}

Status ChaChaPoly::Seal(Bytes nonce, Bytes plaintext, std::string& out) {
  if (nonce.size() != kAeadNonceBytes) return Fail("age: bad nonce length");
  size_t start = out.size();
  out.resize(start + plaintext.size() + kTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx_, dst, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx_, dst + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                          dst + plaintext.size()) != 1) {
    out.resize(start);
    return std::unexpected(OpenSslError("ChaCha20-Poly1305 seal"));
  }
  return {};
}

Status ChaChaPoly::Open(Bytes nonce, Bytes sealed, std::string& out) {
  if (nonce.size() != kAeadNonceBytes) return Fail("age: bad nonce length");
  if (sealed.size() < kTagBytes)
    return std::unexpected(Error("age: sealed data too short", ErrorKind::kCorrupt));
  const size_t plain = sealed.size() - kTagBytes;
  const size_t start = out.size();
  out.resize(start + plain);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int len = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (plain > 0 &&
       EVP_DecryptUpdate(ctx_, dst, &len, sealed.data(), static_cast<int>(plain)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<std::uint8_t*>(sealed.data() + plain)) != 1 ||
      EVP_DecryptFinal_ex(ctx_, dst + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != plain) {
    ERR_clear_error();
    out.resize(start);
    return std::unexpected(Error("age: authentication failed", ErrorKind::kCorrupt));
  }
  return {};
}

Result<std::string> ChaCha20Unauthenticated(Bytes key, Bytes nonce, Bytes data) {
  if (key.size() != 32 || nonce.size() != kAeadNonceBytes) return Fail("age: bad key or nonce");
  std::array<std::uint8_t, 16> iv{1, 0, 0, 0};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int len = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) == 1 &&
      (data.empty() || EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                         data.data(), static_cast<int>(data.size())) == 1);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::unexpected(OpenSslError("ChaCha20"));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool EqualConstantTime(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> DecodeBase64NoPad(std::string_view text) {
  auto decoded = DecodeBase64(text, kBase64Canonical);
  if (decoded) return std::move(*decoded);
  if (decoded.error() == Base64Fault::kNonCanonical) return Fail("age: non-canonical base64");
  return Fail("age: malformed base64");
}

std::string Base64NoPad(Bytes data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace support::age::detail
