// The SHA-256 of test data, in lower-case hex, as hashes.csv and
// entries.sha256 write it.
#pragma once

#include <string>
#include <string_view>

#include "support/crypto/crypto.h"

namespace testing_support {

inline std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : support::crypto::Digest(support::crypto::DigestAlgorithm::kSha256, data)) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace testing_support
