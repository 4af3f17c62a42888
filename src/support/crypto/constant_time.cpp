// What every backend shares.
#include "support/crypto/crypto.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {

bool EqualConstantTime(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
