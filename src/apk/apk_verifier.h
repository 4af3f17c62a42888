// Verifying an APK's signatures the way the Android platform does, for a range
// of platform versions, and reading its signer certificates without verifying.
//
// Which schemes count, for the range [min, max]:
//   - v3.1 serves API 33 and up, v3 API 28 and up (below v3.1's first level
//     when both are present); each block's signers must cover their part of
//     the range without gaps.
//   - v2 (API 24 and up) is checked when the range reaches below API 28 or no
//     v3 block was found.
//   - JAR signing (v1) is checked when the range reaches below API 24, when
//     no v2/v3 block was found, or when the range reaches below API 28 and
//     there is no v2 block; a .SF naming a stripped scheme fails.
//   - Signers of different schemes must agree: v1 and v2 the same
//     certificates; v3 the v1/v2 certificate, or a lineage rooted in it.
// A malformed APK Signing Block counts as absent, as it does on the platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

namespace tarnwick::apk {

inline constexpr int kMaxSdkVersion = 2147483647;

// The signer certificates (DER) of each scheme, in the order of preference
// for the newest platforms: within v3.1 and v3 the signer for the newest
// platforms comes first.
struct SignerCertificates {
  std::vector<std::string> v31;
  std::vector<std::string> v3;
  std::vector<std::string> v2;
  std::vector<std::string> v1;
};

// Reads the signing certificate of every signer of every scheme without
// checking any signature. Fails only when the zip structure is unreadable.
support::Result<SignerCertificates> ReadSignerCertificates(std::string_view apk);

// The preferred certificates, most preferred first: v3.1, v3, v2, v1.
std::vector<std::string> PreferredCertificates(const SignerCertificates& certs);

// Verifies the APK for platforms [min_sdk, max_sdk]; min_sdk -1 takes the
// minimum from AndroidManifest.xml. Fails with the first problem found.
support::Status VerifyApk(std::string_view apk, int min_sdk, int max_sdk);

}  // namespace tarnwick::apk
