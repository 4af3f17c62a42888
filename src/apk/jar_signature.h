// JAR signing (APK Signature Scheme v1): META-INF/MANIFEST.MF, the .SF
// signature files and their PKCS #7 signature blocks (.RSA, .DSA, .EC).
//
// Chain of trust: the signature block signs its .SF file (detached SignedData;
// the signer's certificate is inside, no chain to a root is checked); the .SF
// file holds digests of the whole manifest and of each manifest section; each
// manifest section holds the digest of one entry's uncompressed bytes. Every
// entry outside META-INF must be covered; like the platform, and unlike the
// JAR format, nothing inside META-INF needs to be.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "apk/zip.h"
#include "support/base/error.h"

namespace tarnwick::apk {

struct JarSigner {
  std::string name;                       // the signature block's name below META-INF/
  std::vector<std::string> certificates;  // DER, the signing certificate first
};

// The signers' certificates, without checking any signature: for every
// signature block that has its .SF file, the certificate its first
// SignerInfo names. Unreadable blocks are left out.
std::vector<JarSigner> ReadJarSigners(const ZipArchive& zip);

// Verifies the JAR signature for the platform range [min_sdk, max_sdk].
// `found_schemes` are the APK Signature Schemes (2, 3) already verified; a .SF
// file that names another known scheme in X-Android-APK-Signed means that
// scheme's block was stripped and fails verification. Returns the signers
// whose signatures cover the entries.
support::Result<std::vector<JarSigner>> VerifyJarSignature(const ZipArchive& zip, int min_sdk,
                                                           int max_sdk,
                                                           const std::set<int>& found_schemes);

}  // namespace tarnwick::apk
