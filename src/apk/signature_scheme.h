// APK Signature Schemes v2, v3 and v3.1: the signer records inside their
// blocks of the APK Signing Block, and their verification.
//
// Block value: length-prefixed sequence of length-prefixed signers.
//   v2 signer: signed data ‖ signatures ‖ public key (DER SubjectPublicKeyInfo)
//   v3 signer: signed data ‖ uint32 minSdk ‖ uint32 maxSdk ‖ signatures ‖ public key
//   signed data: digests ‖ certificates ‖ [v3: uint32 minSdk ‖ uint32 maxSdk] ‖ attributes
// Every item is uint32-length-prefixed; signatures and digests are
// uint32 algorithm id ‖ length-prefixed bytes; attributes uint32 id ‖ value.
// v3.1 has the v3 layout in a block of its own, for platforms from API 33.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apk/content_digest.h"
#include "support/base/error.h"

namespace tarnwick::apk {

enum class Scheme { kV2, kV3, kV31 };

// What one signer of a scheme block yields.
struct SchemeSigner {
  std::vector<std::string> certificates;  // DER as stored, the signing one first
  uint32_t min_sdk = 0;                   // v3 and v3.1 only
  uint32_t max_sdk = 0;
  std::vector<std::string> lineage;  // v3 proof-of-rotation certificates, oldest first
  uint32_t rotation_min_sdk = 0;     // v3 only: the v3.1 stripping-protection attribute
};

// The signers of a scheme block and their certificates, without checking any
// signature. Unreadable signers are left out.
std::vector<SchemeSigner> ReadSchemeSigners(std::string_view block, Scheme scheme);

struct SchemeContext {
  int min_sdk = 0;  // the platform range the block must serve
  int max_sdk = 0;
  // For v3 when a v3.1 block is present: the v3 signers need only cover the
  // platforms below this one.
  int rotation_min_sdk = 0;
  // Schemes found so far (2, 3), for the v2 stripping-protection attribute.
  std::set<int> found_schemes;
  ContentDigester* digester = nullptr;
};

// Verifies every signer of the block: signatures over the signed data with
// the signer's key (the strongest per platform range), the first
// certificate's key against the signer's key, the digests against the APK's
// content, attributes and, for v3, the platform ranges. Returns the signers
// sorted by min_sdk, or the first problem found.
support::Result<std::vector<SchemeSigner>> VerifySchemeBlock(std::string_view block, Scheme scheme,
                                                             const SchemeContext& context);

}  // namespace tarnwick::apk
