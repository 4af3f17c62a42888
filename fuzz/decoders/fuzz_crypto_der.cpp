// Fuzz target: the DER the libgcrypt crypto backend takes apart itself
// (certificates, SubjectPublicKeyInfo, PKCS #7 SignedData, RSASSA-PSS
// parameters). Nothing may crash; what parses must hold together: a
// certificate gives back its bytes, a key's fresh encoding parses as a key
// of the same type, every signer names a certificate of its block.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/crypto/x509.h"

namespace crypto = support::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  if (auto cert = crypto::Certificate::Parse(der)) {
    if (cert->Der() != der) __builtin_trap();
    auto serial = cert->SerialDecimal();
    if (!serial || serial->empty()) __builtin_trap();
    (void)cert->Issuer();
    (void)cert->Key();
  }
  if (auto key = crypto::PublicKey::Parse(der)) {
    auto again = crypto::PublicKey::Parse(key->CanonicalDer());
    if (!again || again->type() != key->type()) __builtin_trap();
    (void)key->Verify(crypto::DigestAlgorithm::kSha256, crypto::Padding::kPkcs1, 0, der, der);
  }
  if (auto block = crypto::SignedData::Parse(der)) {
    for (const crypto::SignerInfo& si : block->signers()) {
      if (si.certificate && *si.certificate >= block->certificates().size()) __builtin_trap();
    }
  }
  (void)crypto::ParsePssParameters(der);
  return 0;
}
