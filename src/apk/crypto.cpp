// Thin RAII wrappers over OpenSSL libcrypto.
#include "apk/crypto.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "apk/der_repair.h"

namespace tarnwick::apk {

using support::Fail;
using support::Result;

// Clears the calling thread's whole error queue after taking one entry, so leftovers from this
// failure cannot appear in the text of a later one. An empty queue gives "unknown error".
std::string OpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {

// d2i_X509 moves `p` past the bytes it consumed, so `p` short of the end means extra input. A
// 900-byte certificate followed by 4 bytes leaves `p` at 900 of 904 and fails.
Result<X509Ptr> ParseExactly(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail("failed to decode certificate: " + OpensslError());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("failed to decode certificate: trailing data");
  }
  return cert;
}

}  // namespace

Result<X509Ptr> ParseCertificate(std::string_view der) {
  auto cert = ParseExactly(der);
  if (cert) return cert;
  // The repair is tried only after the stored bytes failed to parse, and gives nullopt when it
  // would change nothing, so the same bytes are not parsed twice.
  if (auto repaired = RepairDerIntegers(der)) {
    if (auto again = ParseExactly(*repaired)) return again;
  }
  // If the repaired copy fails too, the caller gets the first error, which describes the bytes as
  // stored.
  return cert;
}

Result<PkeyPtr> ParsePublicKey(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Fail("failed to decode public key: " + OpensslError());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("failed to decode public key: trailing data");
  }
  return key;
}

// With `out` null, i2d_X509_PUBKEY allocates the buffer, which must go back through OPENSSL_free
// once copied. An encoding failure gives an empty string.
std::string PublicKeyDer(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

Result<bool> VerifySignature(EVP_PKEY* key, const EVP_MD* md, Padding padding, int salt_bytes,
                             std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Belongs to `ctx` once initialised and is freed with it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return Fail("failed to initialise signature check: " + OpensslError());
  }
  // kNone skips both padding branches, since RSA padding calls fail on DSA and ECDSA keys.
  if (padding == Padding::kPkcs1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Fail("failed to set PKCS #1 padding: " + OpensslError());
  }
  if (padding == Padding::kPss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                                   EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
                                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_bytes) != 1)) {
    return Fail("failed to set PSS parameters: " + OpensslError());
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  // A rejected signature can leave entries in the queue; they are dropped because any result other
  // than 1, negative ones included, is reported as false rather than as an error.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace tarnwick::apk
