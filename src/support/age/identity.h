// age X25519 identities (secret keys) in the text form age-keygen writes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/age/recipient.h"
#include "support/base/error.h"

namespace support::age {

struct X25519Identity {
  std::array<std::uint8_t, kX25519KeyBytes> secret;
  std::array<std::uint8_t, kX25519KeyBytes> public_key;  // derived from the secret
};

// ParseX25519Identity accepts one trimmed "AGE-SECRET-KEY-1..." text: Bech32
// with the human-readable part "age-secret-key-", upper case (as age writes
// it) and a 32-byte key. Errors name the problem, never the key.
Result<X25519Identity> ParseX25519Identity(std::string_view text);

// ParseIdentityFile reads an identity file as `age -d -i` does: one identity
// per line, blank lines and lines beginning with "#" ignored. Fails for the
// first line that is not an identity (naming its number and wrapping the
// parse error), or when the file holds no identity at all.
Result<std::vector<X25519Identity>> ParseIdentityFile(std::string_view text);

}  // namespace support::age
