// One JAR signature block (META-INF/<X>.RSA, .DSA or .EC): a detached
// PKCS #7 SignedData over the .SF file <X>.SF, carrying the signer's
// certificate. No chain to a root is checked, as on the platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"
#include "support/crypto/x509.h"

namespace tarnwick::apk {

class JarSignatureBlock {
 public:
  // Parses `der`, which must outlive the block. Fails when it is not a
  // PKCS #7 SignedData.
  static support::Result<JarSignatureBlock> Parse(std::string_view der);

  // The certificates as stored, the first SignerInfo's signer first, without
  // checking anything; nullopt when that signer's certificate is missing.
  std::optional<std::vector<std::string>> FirstSignerChain() const;

  // Checks the SignerInfos over `sf` for platforms [min_sdk, max_sdk] (only
  // the first one when the range reaches below API 24, as those platforms
  // do). Returns the chain of the first SignerInfo that verifies, nullopt
  // when none does, or an error when the block cannot be used on part of
  // the range (an algorithm those platforms lack, an unusable certificate).
  support::Result<std::optional<std::vector<std::string>>> Verify(std::string_view sf,
                                                                  std::string_view name,
                                                                  int min_sdk, int max_sdk) const;

 private:
  JarSignatureBlock(std::string_view der, support::crypto::SignedData signed_data)
      : der_(der), signed_data_(std::move(signed_data)) {}
  std::vector<std::string> Chain(size_t signing) const;

  std::string_view der_;
  support::crypto::SignedData signed_data_;
};

}  // namespace tarnwick::apk
