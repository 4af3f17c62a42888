// What the OpenSSL backend's files share; never included outside them.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "support/crypto/crypto.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {

const EVP_MD* OpensslDigest(DigestAlgorithm algorithm);

// The text of the most recent OpenSSL error, cleared from its queue.
std::string OpensslErrorText();

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
