// One JAR signature block: a detached PKCS #7 SignedData over a .SF file.
#include "apk/jar_signature_block.h"

#include "apk/api_levels.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "apk/crypto.h"
#include "apk/der_repair.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;
using support::Status;

namespace {

constexpr int kMaxApi = 0x7fffffff;

// The algorithms whose OIDs a SignerInfo may name that the platforms know.
enum class Oid {
  kUnknown,
  kMd5WithRsa,
  kSha1WithRsa,
  kSha224WithRsa,
  kSha256WithRsa,
  kSha384WithRsa,
  kSha512WithRsa,
  kRsaEncryption,
  kEcdsaWithSha1,
  kEcdsaWithSha224,
  kEcdsaWithSha256,
  kEcdsaWithSha384,
  kEcdsaWithSha512,
  kEcPublicKey,
  kDsaWithSha1,
  kDsaWithSha224,
  kDsaWithSha256,
  kDsa,
  kMd5,
  kSha1,
  kSha224,
  kSha256,
  kSha384,
  kSha512,
};

Oid OidOf(std::string_view dotted) {
  static constexpr std::pair<std::string_view, Oid> kOids[] = {
      {"1.2.840.113549.1.1.4", Oid::kMd5WithRsa},
      {"1.2.840.113549.1.1.5", Oid::kSha1WithRsa},
      {"1.2.840.113549.1.1.14", Oid::kSha224WithRsa},
      {"1.2.840.113549.1.1.11", Oid::kSha256WithRsa},
      {"1.2.840.113549.1.1.12", Oid::kSha384WithRsa},
      {"1.2.840.113549.1.1.13", Oid::kSha512WithRsa},
      {"1.2.840.113549.1.1.1", Oid::kRsaEncryption},
      {"1.2.840.10045.4.1", Oid::kEcdsaWithSha1},
      {"1.2.840.10045.4.3.1", Oid::kEcdsaWithSha224},
      {"1.2.840.10045.4.3.2", Oid::kEcdsaWithSha256},
      {"1.2.840.10045.4.3.3", Oid::kEcdsaWithSha384},
      {"1.2.840.10045.4.3.4", Oid::kEcdsaWithSha512},
      {"1.2.840.10045.2.1", Oid::kEcPublicKey},
      {"1.2.840.10040.4.3", Oid::kDsaWithSha1},
      {"2.16.840.1.101.3.4.3.1", Oid::kDsaWithSha224},
      {"2.16.840.1.101.3.4.3.2", Oid::kDsaWithSha256},
      {"1.2.840.10040.4.1", Oid::kDsa},
      {"1.2.840.113549.2.5", Oid::kMd5},
      {"1.3.14.3.2.26", Oid::kSha1},
      {"2.16.840.1.101.3.4.2.4", Oid::kSha224},
      {"2.16.840.1.101.3.4.2.1", Oid::kSha256},
      {"2.16.840.1.101.3.4.2.2", Oid::kSha384},
      {"2.16.840.1.101.3.4.2.3", Oid::kSha512},
  };
  for (auto [text, oid] : kOids) {
    if (text == dotted) return oid;
  }
  return Oid::kUnknown;
}

// The digest of a SignerInfo's digest algorithm; nothing for another.
std::optional<DigestAlgorithm> DigestOf(Oid oid) {
  switch (oid) {
    case Oid::kMd5:
      return DigestAlgorithm::kMd5;
    case Oid::kSha1:
      return DigestAlgorithm::kSha1;
    case Oid::kSha224:
      return DigestAlgorithm::kSha224;
    case Oid::kSha256:
      return DigestAlgorithm::kSha256;
    case Oid::kSha384:
      return DigestAlgorithm::kSha384;
    case Oid::kSha512:
      return DigestAlgorithm::kSha512;
    default:
      return std::nullopt;
  }
}

// Platform levels on which a SignerInfo's digest and signature algorithm
// work, as inclusive ranges, measured against apksigner level by level. The
// signature algorithm is either the bare key algorithm (rsaEncryption,
// id-ecPublicKey, id-dsa) or a combined one ("sha256WithRSAEncryption"),
// which the platforms took up later; a combined one naming another hash
// never verifies. SHA-2 broke between API 9 and the level that brought it
// back; ECDSA arrived in API 18.
struct Range {
  int from;
  int to;
};
const std::vector<Range> kAllLevels = {{0, kMaxApi}};
const std::vector<Range> kBefore9AndFrom18 = {{0, 8}, {18, kMaxApi}};
const std::vector<Range> kBefore9AndFrom21 = {{0, 8}, {21, kMaxApi}};
const std::vector<Range> kFrom9 = {{9, kMaxApi}};
const std::vector<Range> kFrom18 = {{18, kMaxApi}};
const std::vector<Range> kFrom21 = {{21, kMaxApi}};
const std::vector<Range> kFrom22 = {{22, kMaxApi}};

// The levels for a bare key algorithm with `digest`, or nothing when
// `signature` is no bare key algorithm of `key_type`.
std::optional<std::vector<Range>> BareKeyLevels(Oid digest, Oid signature, KeyType key_type) {
  if (signature == Oid::kRsaEncryption && key_type == KeyType::kRsa) {
    switch (digest) {
      case Oid::kMd5:
      case Oid::kSha1:
        return kAllLevels;
      case Oid::kSha224:
        return kBefore9AndFrom21;
      case Oid::kSha256:
        return kBefore9AndFrom18;
      case Oid::kSha384:
      case Oid::kSha512:
        return kFrom18;
      default:
        break;
    }
    return std::vector<Range>{};
  }
  if (signature == Oid::kEcPublicKey && key_type == KeyType::kEc) {
    switch (digest) {
      case Oid::kSha1:
      case Oid::kSha256:
      case Oid::kSha384:
      case Oid::kSha512:
        return kFrom18;
      case Oid::kSha224:
        return kFrom21;
      default:
        break;
    }
    return std::vector<Range>{};
  }
  if (signature == Oid::kDsa && key_type == KeyType::kDsa) {
    switch (digest) {
      case Oid::kSha1:
        return kAllLevels;
      case Oid::kSha224:
      case Oid::kSha256:
        return kFrom22;
      default:
        break;
    }
    return std::vector<Range>{};
  }
  return std::nullopt;
}

// The levels for a combined signature algorithm, none when it names another
// digest or key type than the signer's, or is unknown.
std::vector<Range> CombinedLevels(Oid digest, Oid signature, KeyType key_type) {
  struct Combined {
    Oid signature;
    Oid digest;
    KeyType key_type;
  };
  static constexpr Combined kCombined[] = {
      {Oid::kMd5WithRsa, Oid::kMd5, KeyType::kRsa},
      {Oid::kSha1WithRsa, Oid::kSha1, KeyType::kRsa},
      {Oid::kSha224WithRsa, Oid::kSha224, KeyType::kRsa},
      {Oid::kSha256WithRsa, Oid::kSha256, KeyType::kRsa},
      {Oid::kSha384WithRsa, Oid::kSha384, KeyType::kRsa},
      {Oid::kSha512WithRsa, Oid::kSha512, KeyType::kRsa},
      {Oid::kEcdsaWithSha1, Oid::kSha1, KeyType::kEc},
      {Oid::kEcdsaWithSha224, Oid::kSha224, KeyType::kEc},
      {Oid::kEcdsaWithSha256, Oid::kSha256, KeyType::kEc},
      {Oid::kEcdsaWithSha384, Oid::kSha384, KeyType::kEc},
      {Oid::kEcdsaWithSha512, Oid::kSha512, KeyType::kEc},
      {Oid::kDsaWithSha1, Oid::kSha1, KeyType::kDsa},
      {Oid::kDsaWithSha224, Oid::kSha224, KeyType::kDsa},
      {Oid::kDsaWithSha256, Oid::kSha256, KeyType::kDsa},
  };
  for (const Combined& c : kCombined) {
    if (c.signature != signature) continue;
    if (c.digest != digest || c.key_type != key_type) return {};
    switch (signature) {
      case Oid::kSha1WithRsa:
        return kAllLevels;
      case Oid::kSha256WithRsa:
        return kBefore9AndFrom18;
      case Oid::kMd5WithRsa:
      case Oid::kSha224WithRsa:
        return kBefore9AndFrom21;
      case Oid::kDsaWithSha1:
        return kFrom9;
      case Oid::kEcdsaWithSha1:
        return kFrom18;
      default:
        return kFrom21;
    }
  }
  return {};
}

// The levels on which a SignerInfo with these algorithms verifies.
std::vector<Range> SupportedLevels(Oid digest, Oid signature, KeyType key_type) {
  if (auto bare = BareKeyLevels(digest, signature, key_type)) return std::move(*bare);
  return CombinedLevels(digest, signature, key_type);
}

// Levels of [min, max] outside `ranges`, as text ("9-17"), or empty.
std::string UnsupportedLevels(int min, int max, const std::vector<Range>& ranges) {
  std::string out;
  int64_t at = min;
  auto add = [&](int64_t a, int64_t b) {
    if (a > b) return;
    if (!out.empty()) out += ", ";
    out += a == b ? fmt::format("{}", a) : fmt::format("{}-{}", a, b);
  };
  for (const Range& r : ranges) {
    if (r.to < at) continue;
    if (r.from > max) break;
    add(at, std::min<int64_t>(r.from - 1, max));
    at = std::max<int64_t>(at, int64_t{r.to} + 1);
  }
  if (at <= max) add(at, max);
  return out;
}

// One DER element: its tag and where its contents lie. Only definite
// lengths, as DER requires.
struct Tlv {
  uint8_t tag;
  std::string_view whole;
  std::string_view contents;
};
std::optional<Tlv> ReadTlv(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  uint8_t tag = static_cast<uint8_t>(in[0]);
  size_t len = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(in[2 + i]);
    header += n;
  }
  if (len > in.size() - header) return std::nullopt;
  Tlv t{tag, in.substr(0, header + len), in.substr(header, len)};
  in.remove_prefix(header + len);
  return t;
}

// The certificates of a SignedData block exactly as stored, in order. The
// digests of a certificate must be over its stored bytes, which a re-encoding
// would not reproduce for the odd certificate that is not strict DER.
std::vector<std::string_view> StoredCertificates(std::string_view block) {
  std::vector<std::string_view> out;
  auto content_info = ReadTlv(block);
  if (!content_info || content_info->tag != 0x30) return out;
  std::string_view ci = content_info->contents;
  auto type = ReadTlv(ci);
  auto wrapped = type ? ReadTlv(ci) : std::nullopt;
  if (!wrapped || wrapped->tag != 0xa0) return out;
  std::string_view w = wrapped->contents;
  auto signed_data = ReadTlv(w);
  if (!signed_data || signed_data->tag != 0x30) return out;
  std::string_view sd = signed_data->contents;
  for (int skip = 0; skip < 3; ++skip) {  // version, digest algorithms, content
    if (!ReadTlv(sd)) return out;
  }
  auto certs = ReadTlv(sd);
  if (!certs || certs->tag != 0xa0) return out;
  std::string_view c = certs->contents;
  while (!c.empty()) {
    auto cert = ReadTlv(c);
    if (!cert) return {};
    out.push_back(cert->whole);
  }
  return out;
}

// Fails when the SignerInfo's digest and signature algorithms, with the
// signer's key type, do not verify on every level of [min_sdk, max_sdk].
Status CheckSignerAlgorithms(const support::crypto::SignerInfo& si, KeyType key_type,
                             std::string_view block_name, int min_sdk, int max_sdk) {
  const Oid digest = OidOf(si.digest_oid);
  const Oid signature = OidOf(si.signature_oid);
  std::string unsupported =
      UnsupportedLevels(min_sdk, max_sdk, SupportedLevels(digest, signature, key_type));
  if (!DigestOf(digest) || !unsupported.empty()) {
    return std::unexpected(
        Errorf("JAR signature {} uses digest algorithm {} and signature algorithm {} which is not "
               "supported on API Level(s) {} for which this APK is being verified",
               block_name, support::crypto::AlgorithmShortName(si.digest_oid),
               support::crypto::AlgorithmShortName(si.signature_oid),
               unsupported.empty() ? fmt::format("{}-{}", min_sdk, max_sdk) : unsupported));
  }
  return {};
}

// Fails when the signing certificate has critical extensions or a key usage
// that excludes signatures. The platform checks these itself rather than
// trusting the certificate.
Status CheckCertificateUsage(const Certificate& cert) {
  if (cert.HasUnknownCriticalExtension()) {
    return Fail("signing certificate has unsupported critical extensions");
  }
  if (cert.KeyUsageExcludesSignatures()) {
    return Fail("signing certificate not authorized for use in digital signatures");
  }
  return {};
}

// The bytes the SignerInfo's signature covers: the .SF bytes, or its signed
// attributes when it has any, which must then hold the .SF bytes' digest
// (and, for API 24 and up, the content type). Nothing when the attributes do
// not match, so the SignerInfo does not verify; an error when the block is
// unusable.
Result<std::optional<std::string>> SignedBytes(const support::crypto::SignedData& p7,
                                               const support::crypto::SignerInfo& si,
                                               DigestAlgorithm md, std::string_view sf, int min_sdk,
                                               int max_sdk) {
  if (!si.has_signed_attributes) return std::string(sf);
  if (min_sdk < kApiKitKat) {
    return Fail("APKs with Signed Attributes broken on platforms with API Level < 19");
  }
  if (max_sdk >= kApiN) {
    if (!si.content_type_attribute) return Fail("no Content Type in signed attributes");
    if (p7.content_type().empty() || *si.content_type_attribute != p7.content_type()) {
      return std::nullopt;
    }
  }
  if (!si.message_digest_attribute) return Fail("no content digest in signed attributes");
  if (support::crypto::Digest(md, sf) != *si.message_digest_attribute) return std::nullopt;
  if (si.signed_attributes_der.empty()) return Fail("failed to encode signed attributes");
  return si.signed_attributes_der;
}

// Verifies one SignerInfo over the .SF bytes: the index of its certificate,
// nothing when it does not verify (the next SignerInfo may still), an error
// when the block is unusable.
Result<std::optional<size_t>> VerifySignerInfo(const support::crypto::SignedData& p7,
                                               const support::crypto::SignerInfo& si,
                                               std::string_view sf, std::string_view block_name,
                                               int min_sdk, int max_sdk) {
  if (!si.certificate)
    return Fail("signing certificate referenced in SignerInfo not found in SignedData");
  const Certificate& cert = p7.certificates()[*si.certificate];
  std::optional<PublicKey> key = cert.Key();
  KeyType key_type = key ? key->type() : KeyType::kOther;
  if (auto st = CheckSignerAlgorithms(si, key_type, block_name, min_sdk, max_sdk); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = CheckCertificateUsage(cert); !st) return std::unexpected(st.error());
  const DigestAlgorithm md = *DigestOf(OidOf(si.digest_oid));
  auto signed_bytes = SignedBytes(p7, si, md, sf, min_sdk, max_sdk);
  if (!signed_bytes) return std::unexpected(signed_bytes.error());
  if (!*signed_bytes) return std::nullopt;
  auto ok = key->Verify(md, key_type == KeyType::kRsa ? Padding::kPkcs1 : Padding::kNone, 0,
                        **signed_bytes, si.signature);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::nullopt;
  return si.certificate;
}

}  // namespace

Result<JarSignatureBlock> JarSignatureBlock::Parse(std::string_view der) {
  auto p7 = support::crypto::SignedData::Parse(der);
  if (!p7 && p7.error().kind() != support::ErrorKind::kCorrupt) {
    std::string why = p7.error().message();
    // A certificate inside may carry a non-minimal INTEGER; the stored
    // bytes are still what Chain() hands out.
    if (auto repaired = RepairDerIntegers(der)) p7 = support::crypto::SignedData::Parse(*repaired);
    if (!p7 && p7.error().kind() != support::ErrorKind::kCorrupt) {
      return Fail("failed to parse PKCS #7 SignedData: " + why);
    }
  }
  if (!p7) return Fail("not a PKCS #7 SignedData");
  return JarSignatureBlock(der, std::move(*p7));
}

// The signing certificate followed by the rest of the block's certificates,
// as stored when the stored list lines up with the parsed one.
std::vector<std::string> JarSignatureBlock::Chain(size_t signing) const {
  const std::vector<Certificate>& certs = signed_data_.certificates();
  std::vector<std::string_view> stored = StoredCertificates(der_);
  bool aligned = stored.size() == certs.size();
  auto der = [&](size_t i) { return aligned ? std::string(stored[i]) : certs[i].Der(); };
  std::vector<std::string> out;
  out.push_back(der(signing));
  for (size_t i = 0; i < certs.size(); ++i) {
    if (i != signing) out.push_back(der(i));
  }
  return out;
}

std::optional<std::vector<std::string>> JarSignatureBlock::FirstSignerChain() const {
  const auto& infos = signed_data_.signers();
  if (infos.empty() || !infos[0].certificate) return std::nullopt;
  return Chain(*infos[0].certificate);
}

Result<std::optional<std::vector<std::string>>> JarSignatureBlock::Verify(std::string_view sf,
                                                                          std::string_view name,
                                                                          int min_sdk,
                                                                          int max_sdk) const {
  const auto& infos = signed_data_.signers();
  size_t count = infos.size();
  if (count == 0) return Fail("no signers");
  // Before API 24 the platform tries only the first SignerInfo.
  if (min_sdk < kApiN) count = 1;
  for (size_t i = 0; i < count; ++i) {
    auto cert = VerifySignerInfo(signed_data_, infos[i], sf, name, min_sdk, max_sdk);
    if (!cert) return std::unexpected(cert.error());
    if (*cert) return Chain(**cert);
  }
  return std::nullopt;
}

}  // namespace tarnwick::apk
