// Verifying an APK's signatures for a range of platform versions.
#include "apk/apk_verifier.h"

#include "apk/api_levels.h"

#include <algorithm>
#include <set>

#include "apk/android_manifest.h"
#include "apk/content_digest.h"
#include "apk/jar_signature.h"
#include "apk/signature_scheme.h"
#include "apk/signing_block.h"
#include "apk/zip.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kAndroidManifest = "AndroidManifest.xml";

std::unexpected<support::Error> Malformed(const support::Error& e) {
  return std::unexpected(support::Wrapf(e, "malformed APK: {}", e));
}

const std::vector<std::string>* LongestLineage(const std::vector<SchemeSigner>& a,
                                               const std::vector<SchemeSigner>& b) {
  const std::vector<std::string>* best = nullptr;
  for (const auto* list : {&a, &b}) {
    for (const SchemeSigner& s : *list) {
      if (!s.lineage.empty() && (best == nullptr || s.lineage.size() > best->size()))
        best = &s.lineage;
    }
  }
  return best;
}

// The bytes of AndroidManifest.xml. Fails, as a malformed APK, when it is
// missing or unreadable.
Result<std::string> ReadAndroidManifest(const ZipArchive& zip) {
  const ZipEntry* manifest_entry = zip.Find(kAndroidManifest);
  if (manifest_entry == nullptr) return Fail("malformed APK: missing AndroidManifest.xml");
  auto manifest = zip.Read(*manifest_entry);
  if (!manifest) return Malformed(manifest.error());
  return manifest;
}

// The first platform of the range: `min_sdk`, or the manifest's
// minSdkVersion when `min_sdk` is -1. Fails when the manifest cannot say or
// when the range is empty.
Result<int> FirstPlatform(std::string_view manifest, int min_sdk, int max_sdk) {
  if (min_sdk < 0) {
    auto declared = MinSdkVersionFromManifest(manifest);
    if (!declared) return std::unexpected(declared.error());
    min_sdk = *declared;
  }
  if (min_sdk > max_sdk) {
    return std::unexpected(Errorf("minSdkVersion ({}) > maxSdkVersion ({})", min_sdk, max_sdk));
  }
  return min_sdk;
}

// The scheme blocks of the APK Signing Block, with one digester of the APK's
// content that all schemes share, so each content digest is computed once.
class SchemeBlocks {
 public:
  SchemeBlocks(std::string_view apk, const ZipArchive& zip)
      : block_(FindSigningBlock(apk, zip.sections())) {
    if (block_) digester_.emplace(apk, zip.sections(), block_->offset);
  }

  // The value of the scheme's block, or nothing when there is no signing
  // block or no such scheme in it.
  std::optional<std::string_view> Find(uint32_t id) const {
    if (!block_) return std::nullopt;
    auto value = FindSchemeBlock(*block_, id);
    if (!value) return std::nullopt;
    return *value;
  }

  // Only called for a block Find returned, so the digester exists.
  ContentDigester* digester() { return &*digester_; }

 private:
  Result<SigningBlock> block_;
  std::optional<ContentDigester> digester_;
};

// The signers verified so far, by scheme, and the schemes found (2, 3, 31).
struct VerifiedSigners {
  std::set<int> found;
  std::vector<SchemeSigner> v31, v3, v2;
  std::vector<JarSigner> v1;
  bool v1_checked = false;
};

// Checks that the v3 signers' rotation announcements agree with the v3.1
// block: a signer announcing rotation from a platform in the range needs a
// v3.1 block, whose signers must start at the announced platform.
Status CheckV3Rotation(const std::vector<SchemeSigner>& v3, bool has_v31, int rotation_min,
                       int max_sdk) {
  for (const SchemeSigner& s : v3) {
    if (s.rotation_min_sdk == 0) continue;
    // The v3 signer announces a v3.1 block for the newer platforms.
    if (!has_v31 && static_cast<int64_t>(s.rotation_min_sdk) <= max_sdk) {
      return std::unexpected(
          Errorf("APK Signature Scheme v3 signer declares rotation to APK Signature Scheme "
                 "v3.1 from SDK {}, but no v3.1 block was found. Signature stripped?",
                 s.rotation_min_sdk));
    }
    if (has_v31 && static_cast<int>(s.rotation_min_sdk) != rotation_min) {
      return std::unexpected(
          Errorf("APK Signature Scheme v3 rotation min SDK {} does not match the v3.1 "
                 "signers' min SDK {}",
                 s.rotation_min_sdk, rotation_min));
    }
  }
  return {};
}

// Verifies the v3.1 block (for a range reaching API 33) and the v3 block,
// for a range reaching API 28. The v3 signers then only need to cover the
// platforms below the v3.1 signers' first. Fails with the first problem,
// including a v3.1 block without a v3 block.
Status VerifyV3Blocks(SchemeBlocks& blocks, int min_sdk, int max_sdk, VerifiedSigners& out) {
  int rotation_min = 0;
  auto v31_block = max_sdk >= kApiT ? blocks.Find(kV31BlockId) : std::nullopt;
  if (v31_block) {
    SchemeContext ctx{std::max(min_sdk, kApiT), max_sdk, 0, out.found, blocks.digester()};
    auto signers = VerifySchemeBlock(*v31_block, Scheme::kV31, ctx);
    if (!signers) return std::unexpected(signers.error());
    out.v31 = std::move(*signers);
    out.found.insert(31);
    rotation_min = static_cast<int>(out.v31.front().min_sdk);
  }
  auto v3_block = blocks.Find(kV3BlockId);
  if (!v3_block) {
    if (v31_block) {
      return Fail("APK Signature Scheme v3.1 block found without an APK Signature Scheme v3 block");
    }
    return {};
  }
  SchemeContext ctx{std::max(min_sdk, kApiP), max_sdk, rotation_min, out.found, blocks.digester()};
  auto signers = VerifySchemeBlock(*v3_block, Scheme::kV3, ctx);
  if (!signers) return std::unexpected(signers.error());
  out.v3 = std::move(*signers);
  out.found.insert(3);
  return CheckV3Rotation(out.v3, v31_block.has_value(), rotation_min, max_sdk);
}

// Verifies the v2 block, if there is one, for the range from API 24.
Status VerifyV2Block(SchemeBlocks& blocks, int min_sdk, int max_sdk, VerifiedSigners& out) {
  auto v2_block = blocks.Find(kV2BlockId);
  if (!v2_block) return {};
  SchemeContext ctx{std::max(min_sdk, kApiN), max_sdk, 0, out.found, blocks.digester()};
  auto signers = VerifySchemeBlock(*v2_block, Scheme::kV2, ctx);
  if (!signers) return std::unexpected(signers.error());
  out.v2 = std::move(*signers);
  out.found.insert(2);
  return {};
}

// Verifies the blocks of the APK Signing Block that the range needs: v3.1 and
// v3 from API 28; v2 from API 24 when the range reaches below API 28 or no
// v3 block was found. Fails with the first problem.
Status VerifySchemeBlocks(SchemeBlocks& blocks, int min_sdk, int max_sdk, VerifiedSigners& out) {
  if (max_sdk < kApiN) return {};
  if (max_sdk >= kApiP) {
    if (auto st = VerifyV3Blocks(blocks, min_sdk, max_sdk, out); !st) return st;
  }
  if (min_sdk < kApiP || out.found.empty()) {
    if (auto st = VerifyV2Block(blocks, min_sdk, max_sdk, out); !st) return st;
  }
  return {};
}

// Fails when the range reaches API 26, no v2/v3 signature was found and the
// manifest asks for a target sandbox version above 1, which needs one.
Status CheckSandboxVersion(std::string_view manifest, int max_sdk, const std::set<int>& found) {
  if (max_sdk < kApiO || !found.empty()) return {};
  int sandbox = TargetSandboxVersionFromManifest(manifest);
  if (sandbox > 1) {
    return std::unexpected(
        Errorf("missing APK Signature Scheme v2 signature required for target sandbox version {}",
               sandbox));
  }
  return {};
}

// Whether some platform of the range would check the JAR signature.
bool NeedsJarSignature(int min_sdk, int max_sdk, const std::set<int>& found) {
  // Platforms 24 to 27 know v2 but not v3, so without a v2 block they need
  // the JAR signature as much as older ones do (apksigner 31 accepts such an
  // APK on the strength of its v3 block alone; a phone of those levels
  // would not install it).
  bool old_platforms_need_v1 = min_sdk < kApiP && max_sdk >= kApiN && !found.contains(2);
  return min_sdk < kApiN || found.empty() || old_platforms_need_v1;
}

// Fails when both v1 and v2 were checked and their signers' certificates
// differ.
Status CheckV1MatchesV2(const VerifiedSigners& signers) {
  if (!signers.v1_checked || !signers.found.contains(2)) return {};
  std::set<std::string> v1_certs, v2_certs;
  for (const JarSigner& s : signers.v1) v1_certs.insert(s.certificates[0]);
  for (const SchemeSigner& s : signers.v2) v2_certs.insert(s.certificates[0]);
  if (v1_certs != v2_certs) return Fail("v1 and v2 signers do not match");
  return {};
}

// When v3 and an older scheme were checked, the older scheme must have one
// signer, and v3 must carry its certificate: as its only signer, or at the
// root of the longest lineage. Fails otherwise.
Status CheckV3MatchesPastSigner(const VerifiedSigners& signers) {
  if (!signers.found.contains(3) || !(signers.v1_checked || signers.found.contains(2))) return {};
  const std::string* past = nullptr;
  size_t past_count = 0;
  if (signers.v1_checked) {
    past_count = signers.v1.size();
    past = &signers.v1[0].certificates[0];
  } else {
    past_count = signers.v2.size();
    past = &signers.v2[0].certificates[0];
  }
  if (past_count != 1) return Fail("APK Signature Scheme v3 supports only one past signer");
  const std::vector<std::string>* lineage = LongestLineage(signers.v3, signers.v31);
  if (lineage == nullptr) {
    if (signers.v3.size() != 1) {
      return Fail("multiple APK Signature Scheme v3 signers without a lineage");
    }
    if (signers.v3[0].certificates[0] != *past) {
      return Fail("APK Signature Scheme v3 signer does not match the v1/v2 signer");
    }
  } else if (lineage->front() != *past) {
    return Fail("APK Signature Scheme v3 lineage does not start with the v1/v2 signer");
  }
  return {};
}

}  // namespace

Result<SignerCertificates> ReadSignerCertificates(std::string_view apk) {
  auto zip = ZipArchive::Open(apk);
  if (!zip) return Malformed(zip.error());
  SignerCertificates out;
  if (auto block = FindSigningBlock(apk, zip->sections())) {
    auto take = [&](uint32_t id, Scheme scheme, std::vector<std::string>& into, bool newest_first) {
      auto value = FindSchemeBlock(*block, id);
      if (!value) return;
      std::vector<SchemeSigner> signers = ReadSchemeSigners(*value, scheme);
      if (newest_first) std::reverse(signers.begin(), signers.end());
      for (SchemeSigner& s : signers) {
        if (!s.certificates.empty()) into.push_back(std::move(s.certificates[0]));
      }
    };
    take(kV31BlockId, Scheme::kV31, out.v31, true);
    take(kV3BlockId, Scheme::kV3, out.v3, true);
    take(kV2BlockId, Scheme::kV2, out.v2, false);
  }
  for (JarSigner& s : ReadJarSigners(*zip)) {
    if (!s.certificates.empty()) out.v1.push_back(std::move(s.certificates[0]));
  }
  return out;
}

std::vector<std::string> PreferredCertificates(const SignerCertificates& certs) {
  std::vector<std::string> out;
  for (const auto* list : {&certs.v31, &certs.v3, &certs.v2, &certs.v1}) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

Status VerifyApk(std::string_view apk, int min_sdk, int max_sdk) {
  auto zip = ZipArchive::Open(apk);
  if (!zip) return Malformed(zip.error());
  auto manifest = ReadAndroidManifest(*zip);
  if (!manifest) return std::unexpected(manifest.error());
  auto first_platform = FirstPlatform(*manifest, min_sdk, max_sdk);
  if (!first_platform) return std::unexpected(first_platform.error());
  min_sdk = *first_platform;

  SchemeBlocks blocks(apk, *zip);
  VerifiedSigners signers;
  if (auto st = VerifySchemeBlocks(blocks, min_sdk, max_sdk, signers); !st) return st;
  if (auto st = CheckSandboxVersion(*manifest, max_sdk, signers.found); !st) return st;
  if (NeedsJarSignature(min_sdk, max_sdk, signers.found)) {
    auto v1 = VerifyJarSignature(*zip, min_sdk, max_sdk, signers.found);
    if (!v1) return std::unexpected(v1.error());
    signers.v1 = std::move(*v1);
    signers.v1_checked = true;
  }

  if (auto st = CheckV1MatchesV2(signers); !st) return st;
  return CheckV3MatchesPastSigner(signers);
}

}  // namespace tarnwick::apk
