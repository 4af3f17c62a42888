// One JAR signature block (META-INF/<X>.RSA, .DSA or .EC): a detached
// PKCS #7 SignedData over the .SF file <X>.SF, carrying the signer's
// certificate. No chain to a root is checked, as on the platform.
#pragma once

#include <openssl/pkcs7.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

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
  struct Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
  };
  JarSignatureBlock(std::string_view der, PKCS7* p7) : der_(der), p7_(p7) {}
  std::vector<std::string> Chain(X509* signing) const;

  std::string_view der_;
  std::unique_ptr<PKCS7, Free> p7_;
};

}  // namespace tarnwick::apk
