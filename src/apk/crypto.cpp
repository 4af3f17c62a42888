// The verifier's ways into support/crypto.
#include "apk/crypto.h"

#include "apk/der_repair.h"

namespace tarnwick::apk {

using support::Fail;
using support::Result;

Result<Certificate> ParseCertificate(std::string_view der) {
  auto cert = Certificate::Parse(der);
  if (cert) return cert;
  // Tried only after the bytes as given fail to parse; yields nothing when no INTEGER needed
  // shortening.
  if (auto repaired = RepairDerIntegers(der)) {
    if (auto again = Certificate::Parse(*repaired)) return again;
  }
  // Reports the first parse's error, which concerns the caller's bytes, even when the repaired
  // copy failed too.
  return Fail("failed to decode certificate: " + cert.error().message());
}

Result<PublicKey> ParsePublicKey(std::string_view der) {
  auto key = PublicKey::Parse(der);
  if (!key) return Fail("failed to decode public key: " + key.error().message());
  return key;
}

}  // namespace tarnwick::apk
