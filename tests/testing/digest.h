// The SHA-256 of test data, in lower-case hex, as hashes.csv and
// entries.sha256 write it.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace testing_support {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace testing_support
