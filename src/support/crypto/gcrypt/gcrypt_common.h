// What the libgcrypt backend's files share; never included outside them.
#pragma once

#include <gcrypt.h>

#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/crypto/crypto.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {

// Initialises libgcrypt once, before its first use by any thread.
void EnsureGcrypt();

int GcryptDigest(DigestAlgorithm algorithm);

// "<what>: <libgcrypt's text for err>".
Error GcryptError(std::string_view what, gcry_error_t err);

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
