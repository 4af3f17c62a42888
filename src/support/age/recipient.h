// age X25519 recipients in their Bech32 text form ("age1...").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/base/error.h"

namespace support::age {

inline constexpr size_t kX25519KeyBytes = 32;

struct X25519Recipient {
  std::array<std::uint8_t, kX25519KeyBytes> public_key;
};

// ParseX25519Recipient accepts exactly one recipient: Bech32 with the
// human-readable part "age", a valid checksum, lower case (as age requires,
// although Bech32 also allows all upper case) and a 32-byte key. The text must already be trimmed;
// white space inside it (two keys, for instance) is an error. Error texts name the first problem
// found, e.g. "invalid checksum" or "mixed case".
Result<X25519Recipient> ParseX25519Recipient(std::string_view text);

// RedactSecretKeys returns `text` with every age identity in it (a word that
// begins with "AGE-SECRET-KEY-1", in any case) replaced by
// "AGE-SECRET-KEY-1[redacted]", so that a key file holding a secret key by
// mistake can be quoted in an error without leaking the key.
std::string RedactSecretKeys(std::string_view text);

// FormatX25519Recipient returns the lower-case Bech32 text of `recipient`.
std::string FormatX25519Recipient(const X25519Recipient& recipient);

}  // namespace support::age
