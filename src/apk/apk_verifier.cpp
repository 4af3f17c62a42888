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
  const ZipEntry* manifest_entry = zip->Find(kAndroidManifest);
  if (manifest_entry == nullptr) return Fail("malformed APK: missing AndroidManifest.xml");
  auto manifest = zip->Read(*manifest_entry);
  if (!manifest) return Malformed(manifest.error());
  if (min_sdk < 0) {
    auto declared = MinSdkVersionFromManifest(*manifest);
    if (!declared) return std::unexpected(declared.error());
    min_sdk = *declared;
  }
  if (min_sdk > max_sdk) {
    return std::unexpected(Errorf("minSdkVersion ({}) > maxSdkVersion ({})", min_sdk, max_sdk));
  }

  std::set<int> found;
  std::vector<SchemeSigner> v31, v3, v2;
  std::vector<JarSigner> v1;
  auto block = FindSigningBlock(apk, zip->sections());
  std::optional<ContentDigester> digester;
  if (block) digester.emplace(apk, zip->sections(), block->offset);
  auto scheme_block = [&](uint32_t id) -> std::optional<std::string_view> {
    if (!block) return std::nullopt;
    auto value = FindSchemeBlock(*block, id);
    if (!value) return std::nullopt;
    return *value;
  };

  if (max_sdk >= kApiN) {
    if (max_sdk >= kApiP) {
      int rotation_min = 0;
      auto v31_block = max_sdk >= kApiT ? scheme_block(kV31BlockId) : std::nullopt;
      if (v31_block) {
        SchemeContext ctx{std::max(min_sdk, kApiT), max_sdk, 0, found, &*digester};
        auto signers = VerifySchemeBlock(*v31_block, Scheme::kV31, ctx);
        if (!signers) return std::unexpected(signers.error());
        v31 = std::move(*signers);
        found.insert(31);
        rotation_min = static_cast<int>(v31.front().min_sdk);
      }
      if (auto v3_block = scheme_block(kV3BlockId)) {
        SchemeContext ctx{std::max(min_sdk, kApiP), max_sdk, rotation_min, found, &*digester};
        auto signers = VerifySchemeBlock(*v3_block, Scheme::kV3, ctx);
        if (!signers) return std::unexpected(signers.error());
        v3 = std::move(*signers);
        found.insert(3);
        for (const SchemeSigner& s : v3) {
          if (s.rotation_min_sdk == 0) continue;
          // The v3 signer announces a v3.1 block for the newer platforms.
          if (!v31_block && static_cast<int64_t>(s.rotation_min_sdk) <= max_sdk) {
            return std::unexpected(
                Errorf("APK Signature Scheme v3 signer declares rotation to APK Signature Scheme "
                       "v3.1 from SDK {}, but no v3.1 block was found. Signature stripped?",
                       s.rotation_min_sdk));
          }
          if (v31_block && static_cast<int>(s.rotation_min_sdk) != rotation_min) {
            return std::unexpected(
                Errorf("APK Signature Scheme v3 rotation min SDK {} does not match the v3.1 "
                       "signers' min SDK {}",
                       s.rotation_min_sdk, rotation_min));
          }
        }
      } else if (v31_block) {
        return Fail(
            "APK Signature Scheme v3.1 block found without an APK Signature Scheme v3 block");
      }
    }
    if (min_sdk < kApiP || found.empty()) {
      if (auto v2_block = scheme_block(kV2BlockId)) {
        SchemeContext ctx{std::max(min_sdk, kApiN), max_sdk, 0, found, &*digester};
        auto signers = VerifySchemeBlock(*v2_block, Scheme::kV2, ctx);
        if (!signers) return std::unexpected(signers.error());
        v2 = std::move(*signers);
        found.insert(2);
      }
    }
  }
  if (max_sdk >= kApiO && found.empty()) {
    int sandbox = TargetSandboxVersionFromManifest(*manifest);
    if (sandbox > 1) {
      return std::unexpected(
          Errorf("missing APK Signature Scheme v2 signature required for target sandbox version {}",
                 sandbox));
    }
  }
  bool v1_checked = false;
  // Platforms 24 to 27 know v2 but not v3, so without a v2 block they need
  // the JAR signature as much as older ones do (apksigner 31 accepts such an
  // APK on the strength of its v3 block alone; a phone of those levels
  // would not install it).
  bool old_platforms_need_v1 = min_sdk < kApiP && max_sdk >= kApiN && !found.contains(2);
  if (min_sdk < kApiN || found.empty() || old_platforms_need_v1) {
    auto signers = VerifyJarSignature(*zip, min_sdk, max_sdk, found);
    if (!signers) return std::unexpected(signers.error());
    v1 = std::move(*signers);
    v1_checked = true;
  }

  if (v1_checked && found.contains(2)) {
    std::set<std::string> v1_certs, v2_certs;
    for (const JarSigner& s : v1) v1_certs.insert(s.certificates[0]);
    for (const SchemeSigner& s : v2) v2_certs.insert(s.certificates[0]);
    if (v1_certs != v2_certs) return Fail("v1 and v2 signers do not match");
  }
  if (found.contains(3) && (v1_checked || found.contains(2))) {
    const std::string* past = nullptr;
    size_t past_count = 0;
    if (v1_checked) {
      past_count = v1.size();
      past = &v1[0].certificates[0];
    } else {
      past_count = v2.size();
      past = &v2[0].certificates[0];
    }
    if (past_count != 1) return Fail("APK Signature Scheme v3 supports only one past signer");
    const std::vector<std::string>* lineage = LongestLineage(v3, v31);
    if (lineage == nullptr) {
      if (v3.size() != 1) return Fail("multiple APK Signature Scheme v3 signers without a lineage");
      if (v3[0].certificates[0] != *past) {
        return Fail("APK Signature Scheme v3 signer does not match the v1/v2 signer");
      }
    } else if (lineage->front() != *past) {
      return Fail("APK Signature Scheme v3 lineage does not start with the v1/v2 signer");
    }
  }
  return {};
}

}  // namespace tarnwick::apk
