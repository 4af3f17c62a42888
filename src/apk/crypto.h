// The verifier's ways into support/crypto: certificates parsed the way the
// platform accepts them, and public keys, with the verifier's wording of
// their failures.
#pragma once

#include <string_view>

#include "support/base/error.h"
#include "support/crypto/crypto.h"
#include "support/crypto/x509.h"

namespace tarnwick::apk {

using support::crypto::Certificate;
using support::crypto::DigestAlgorithm;
using support::crypto::KeyType;
using support::crypto::Padding;
using support::crypto::PublicKey;

// Parses one DER certificate that must span all of `der`; a certificate
// whose only flaw is a non-minimal INTEGER is parsed from a repaired copy.
support::Result<Certificate> ParseCertificate(std::string_view der);
// Parses a DER SubjectPublicKeyInfo that must span all of `der`.
support::Result<PublicKey> ParsePublicKey(std::string_view der);

}  // namespace tarnwick::apk
