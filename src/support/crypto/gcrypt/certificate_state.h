// What the libgcrypt backend reads of a certificate, shared by the
// certificate reader and SignedData (which finds each signer's certificate
// by its issuer and serial number).
#pragma once

#include <string>
#include <vector>

#include "support/crypto/x509.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {

struct Certificate::State {
  std::string der;
  Asn1Time not_before;
  Asn1Time not_after;
  std::vector<NameAttribute> issuer;
  std::vector<NameAttribute> subject;
  std::string issuer_der;
  std::string serial;  // INTEGER contents
  std::string signature_oid;
  std::string signature_parameters;
  std::string spki;
  bool unknown_critical = false;
  bool excludes_signatures = false;
};

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
