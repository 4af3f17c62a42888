// Thin RAII wrappers over the OpenSSL libcrypto calls the verifier uses:
// digests, DER certificates and public keys, and signature checks.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/base/error.h"

namespace tarnwick::apk {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The digest of `data` with `md`.
std::string Digest(const EVP_MD* md, std::string_view data);

// Parses one DER certificate that must span all of `der`; a certificate
// whose only flaw is a non-minimal INTEGER is parsed from a repaired copy.
support::Result<X509Ptr> ParseCertificate(std::string_view der);
// Parses a DER SubjectPublicKeyInfo that must span all of `der`.
support::Result<PkeyPtr> ParsePublicKey(std::string_view der);
// The DER SubjectPublicKeyInfo of `cert`, as the certificate states it.
std::string PublicKeyDer(X509* cert);

enum class Padding { kNone, kPkcs1, kPss };

// Checks `signature` over `data` with `key`, hashing with `md`. For RSA keys
// `padding` picks PKCS #1 v1.5 or PSS (MGF1 with `md`, `salt_bytes` of salt);
// DSA and ECDSA signatures are DER. Returns false for a signature that does
// not verify, an error when the check could not be made.
support::Result<bool> VerifySignature(EVP_PKEY* key, const EVP_MD* md, Padding padding,
                                      int salt_bytes, std::string_view data,
                                      std::string_view signature);

// The text of the most recent OpenSSL error, cleared from its queue.
std::string OpensslError();

}  // namespace tarnwick::apk
