// APK Signature Schemes v2, v3 and v3.1.
#include "apk/signature_scheme.h"

#include "apk/api_levels.h"

#include <algorithm>
#include <map>
#include <optional>

#include "apk/bytes.h"
#include "apk/crypto.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;

namespace {

// Splits a v2, v3 or v3.1 block into signer records and either lists them unchecked
// (ReadSchemeSigners) or verifies them (VerifySchemeBlock). Both go through SplitSigners and
// SplitSigner, which give a RawSigner of views into the block, so the block must outlive it;
// results are copied into a SchemeSigner. VerifySigner checks the signatures over the signed data
// before it acts on the certificates, attributes and digests found there, and compares the content
// digests last. For v3 and v3.1 the verified signers are then compared with one another for SDK
// coverage and lineage. The context brings in the APK's SDK range, the schemes already found and
// the digester.
constexpr uint32_t kStrippingProtectionAttr = 0xbeeff00d;    // v2: "also signed with scheme N"
constexpr uint32_t kProofOfRotationAttr = 0x3ba06f8c;        // v3 lineage
constexpr uint32_t kRotationMinSdkVersionAttr = 0x559f8b02;  // v3: a v3.1 block must exist

struct SignatureAlgorithm {
  uint32_t id;
  ContentDigestKind digest;
  KeyType key_type;
  DigestAlgorithm md;
  Padding padding;
  int salt_bytes;
  int min_sdk;  // first platform that knows the algorithm
};

const SignatureAlgorithm kAlgorithms[] = {
    {0x0101, ContentDigestKind::kChunkedSha256, KeyType::kRsa, DigestAlgorithm::kSha256,
     Padding::kPss, 32, kApiN},
    {0x0102, ContentDigestKind::kChunkedSha512, KeyType::kRsa, DigestAlgorithm::kSha512,
     Padding::kPss, 64, kApiN},
    {0x0103, ContentDigestKind::kChunkedSha256, KeyType::kRsa, DigestAlgorithm::kSha256,
     Padding::kPkcs1, 0, kApiN},
    {0x0104, ContentDigestKind::kChunkedSha512, KeyType::kRsa, DigestAlgorithm::kSha512,
     Padding::kPkcs1, 0, kApiN},
    {0x0201, ContentDigestKind::kChunkedSha256, KeyType::kEc, DigestAlgorithm::kSha256,
     Padding::kNone, 0, kApiN},
    {0x0202, ContentDigestKind::kChunkedSha512, KeyType::kEc, DigestAlgorithm::kSha512,
     Padding::kNone, 0, kApiN},
    {0x0301, ContentDigestKind::kChunkedSha256, KeyType::kDsa, DigestAlgorithm::kSha256,
     Padding::kNone, 0, kApiN},
    {0x0421, ContentDigestKind::kVeritySha256, KeyType::kRsa, DigestAlgorithm::kSha256,
     Padding::kPkcs1, 0, kApiP},
    {0x0423, ContentDigestKind::kVeritySha256, KeyType::kEc, DigestAlgorithm::kSha256,
     Padding::kNone, 0, kApiP},
    {0x0425, ContentDigestKind::kVeritySha256, KeyType::kDsa, DigestAlgorithm::kSha256,
     Padding::kNone, 0, kApiP},
};

// Returns a pointer into the static table, so callers may keep it. An unknown id gives nullptr,
// which callers treat differently: signature selection and digest comparison skip it, a lineage
// check fails on it.
const SignatureAlgorithm* FindAlgorithm(uint32_t id) {
  for (const SignatureAlgorithm& a : kAlgorithms) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Strength order of the content digests: SHA-256 < verity SHA-256 < SHA-512.
int Strength(ContentDigestKind k) {
  switch (k) {
    case ContentDigestKind::kChunkedSha256:
      return 0;
    case ContentDigestKind::kVeritySha256:
      return 1;
    case ContentDigestKind::kChunkedSha512:
      return 2;
  }
  // Reached only for a value outside the three cases, which then ranks with the weakest.
  return 0;
}

// VerifySchemeBlock puts this name in front of its errors, so the helpers' messages need not say
// which scheme failed.
const char* SchemeName(Scheme s) {
  switch (s) {
    case Scheme::kV2:
      return "APK Signature Scheme v2";
    case Scheme::kV3:
      return "APK Signature Scheme v3";
    case Scheme::kV31:
      return "APK Signature Scheme v3.1";
  }
  return "";
}

// Serves signatures, digests and attributes alike: the id is an algorithm id in the first two and
// an attribute id in the last. The value is a view and owns nothing.
struct IdValue {
  uint32_t id;
  std::string_view value;
};

// A signer record split into its parts, nothing checked yet.
struct RawSigner {
  // Kept whole as well as split below, because the signatures cover exactly these bytes.
  std::string_view signed_data;
  // This range lies outside the signed data, so no signature covers it. Both fields stay 0 for v2,
  // whose records have no range.
  uint32_t min_sdk = 0;
  uint32_t max_sdk = 0;
  std::vector<IdValue> signatures;
  // The encoded key exactly as stored; CheckKeyMatchesCertificate compares these bytes, not a
  // parsed key.
  std::string_view public_key;
  // From the signed data:
  std::vector<IdValue> digests;
  // The first one must hold the signer's key.
  std::vector<std::string_view> certificates;
  // The signed copy of the range, which VerifySigner requires to equal the unsigned one above.
  uint32_t signed_min_sdk = 0;
  uint32_t signed_max_sdk = 0;
  std::vector<IdValue> attributes;
};

// Reads a length-prefixed sequence of length-prefixed (uint32 id ‖
// length-prefixed value) records.
Result<std::vector<IdValue>> ReadIdLengthValues(std::string_view seq, std::string_view what) {
  ByteReader r(seq);
  std::vector<IdValue> out;
  // An empty sequence gives an empty list, not an error. The counter starts at 1 and serves only
  // the messages.
  for (int n = 1; !r.empty(); ++n) {
    auto item = r.LengthPrefixed();
    if (!item) return std::unexpected(Errorf("malformed {} #{}", what, n));
    ByteReader ir(*item);
    auto id = ir.U32();
    if (!id) return std::unexpected(Errorf("malformed {} #{}", what, n));
    auto value = ir.LengthPrefixed();
    if (!value) return std::unexpected(Errorf("malformed {} #{}", what, n));
    out.push_back({*id, *value});
  }
  return out;
}

// The reads follow the stored order, since each one moves the reader on: signed data, the v3 SDK
// range, signatures, public key. Only the structure is checked; unknown algorithm and attribute
// ids are kept for later steps to judge.
Result<RawSigner> SplitSigner(std::string_view bytes, Scheme scheme) {
  const bool v3 = scheme != Scheme::kV2;
  RawSigner s;
  ByteReader r(bytes);
  auto signed_data = r.LengthPrefixed();
  if (!signed_data) return Fail("malformed signer block");
  s.signed_data = *signed_data;
  if (v3) {
    auto min = r.U32();
    auto max = r.U32();
    if (!min || !max) return Fail("malformed signer block");
    s.min_sdk = *min;
    s.max_sdk = *max;
  }
  auto sigs = r.LengthPrefixed();
  // When the signatures cannot be read, `key` takes over that failure instead of reading on from
  // an undefined position.
  auto key = sigs ? r.LengthPrefixed() : sigs;
  if (!sigs || !key) return Fail("malformed signer block");
  auto parsed_sigs = ReadIdLengthValues(*sigs, "signature");
  if (!parsed_sigs) return std::unexpected(parsed_sigs.error());
  s.signatures = std::move(*parsed_sigs);
  s.public_key = *key;

  ByteReader d(s.signed_data);
  auto digests = d.LengthPrefixed();
  auto certs = digests ? d.LengthPrefixed() : digests;
  if (!digests || !certs) return Fail("malformed signed data");
  // v3 repeats the range between the certificates and the attributes. Reading it for v2 would take
  // the attributes' length prefix for an SDK level.
  if (v3) {
    auto min = d.U32();
    auto max = d.U32();
    if (!min || !max) return Fail("malformed signed data");
    s.signed_min_sdk = *min;
    s.signed_max_sdk = *max;
  }
  auto attrs = d.LengthPrefixed();
  if (!attrs) return Fail("malformed signed data");
  auto parsed_digests = ReadIdLengthValues(*digests, "digest");
  if (!parsed_digests) return std::unexpected(parsed_digests.error());
  s.digests = std::move(*parsed_digests);
  ByteReader cr(*certs);
  for (int n = 1; !cr.empty(); ++n) {
    auto c = cr.LengthPrefixed();
    if (!c) return std::unexpected(Errorf("malformed certificate #{}", n));
    s.certificates.push_back(*c);
  }
  ByteReader ar(*attrs);
  for (int n = 1; !ar.empty(); ++n) {
    auto a = ar.LengthPrefixed();
    if (!a) return std::unexpected(Errorf("malformed additional attribute #{}", n));
    ByteReader one(*a);
    auto id = one.U32();
    if (!id) return std::unexpected(Errorf("malformed additional attribute #{}", n));
    // Unlike signatures and digests, an attribute's value has no length prefix of its own: it is
    // whatever follows the id. An 8-byte attribute therefore has a 4-byte value.
    s.attributes.push_back({*id, one.rest()});
  }
  return s;
}

Result<std::vector<std::string_view>> SplitSigners(std::string_view block) {
  ByteReader r(block);
  auto signers = r.LengthPrefixed();
  if (!signers) return Fail("malformed list of signers");
  ByteReader sr(*signers);
  // Without this an empty list would reach the callers as success, and a v2 block would verify
  // with no signer checked.
  if (sr.empty()) return Fail("no signers");
  std::vector<std::string_view> out;
  for (int n = 1; !sr.empty(); ++n) {
    auto s = sr.LengthPrefixed();
    if (!s) return std::unexpected(Errorf("malformed signer block #{}", n));
    out.push_back(*s);
  }
  return out;
}

// Proof-of-rotation lineage: uint32 version (1) ‖ length-prefixed nodes, each
// length-prefixed signed data (length-prefixed certificate ‖ uint32 algorithm
// of the signature below) ‖ uint32 flags ‖ uint32 algorithm used to sign the
// next node ‖ length-prefixed signature by the previous node's certificate.
Result<std::vector<std::string>> ReadLineage(std::string_view value, bool verify) {
  ByteReader r(value);
  auto version = r.U32();
  if (!version || *version != 1) return Fail("unsupported proof-of-rotation lineage version");
  std::vector<std::string> certs;
  std::optional<Certificate> last;
  uint32_t last_algorithm = 0;
  for (int n = 1; !r.empty(); ++n) {
    auto node = r.LengthPrefixed();
    if (!node) return Fail("malformed proof-of-rotation lineage");
    ByteReader nr(*node);
    auto signed_data = nr.LengthPrefixed();
    auto flags = signed_data ? nr.U32() : std::unexpected(signed_data.error());
    auto algorithm = flags ? nr.U32() : std::unexpected(flags.error());
    auto signature = algorithm ? nr.LengthPrefixed() : std::unexpected(algorithm.error());
    if (!signature) return Fail("malformed proof-of-rotation lineage");
    ByteReader sd(*signed_data);
    auto cert = sd.LengthPrefixed();
    auto signed_algorithm = cert ? sd.U32() : std::unexpected(cert.error());
    if (!signed_algorithm) return Fail("malformed proof-of-rotation lineage");
    if (verify && last) {
      const SignatureAlgorithm* alg = FindAlgorithm(last_algorithm);
      if (alg == nullptr || *signed_algorithm != last_algorithm) {
        return std::unexpected(Errorf("signing algorithm mismatch for lineage certificate #{}", n));
      }
      std::optional<PublicKey> key = last->Key();
      auto ok = key ? key->Verify(alg->md, alg->padding, alg->salt_bytes, *signed_data, *signature)
                    : Result<bool>(false);
      if (!ok || !*ok) {
        return std::unexpected(Errorf("unable to verify signature of lineage certificate #{}", n));
      }
    }
    auto parsed = ParseCertificate(*cert);
    if (!parsed) return std::unexpected(Errorf("failed to decode lineage certificate #{}", n));
    std::string der(*cert);
    if (std::find(certs.begin(), certs.end(), der) != certs.end()) {
      return std::unexpected(Errorf("duplicate lineage certificate #{}", n));
    }
    certs.push_back(std::move(der));
    last = std::move(*parsed);
    last_algorithm = *algorithm;
  }
  return certs;
}

// Picks, for every platform level from which an algorithm is known, the
// strongest signature offered, as the platform checks the strongest one it
// understands. Fails when the platform range's lowest level is served by none.
Result<std::vector<std::pair<const SignatureAlgorithm*, std::string_view>>> SignaturesToVerify(
    const std::vector<IdValue>& signatures, int min_sdk, int max_sdk) {
  // Keyed by the level that introduced the algorithm, with one winner per level. Given 0x0103,
  // 0x0104 and 0x0421 and a range reaching kApiP, 0x0104 wins kApiN over 0x0103, and 0x0421 stands
  // alone at kApiP. Both winners are returned, although the SHA-512 one ranks higher, because they
  // belong to different levels.
  std::map<int, std::pair<const SignatureAlgorithm*, std::string_view>> best;
  int lowest = 0x7fffffff;
  for (const IdValue& s : signatures) {
    const SignatureAlgorithm* alg = FindAlgorithm(s.id);
    // Unknown ids are passed over rather than refused, as are algorithms that arrived after the
    // range's last level.
    if (alg == nullptr || alg->min_sdk > max_sdk) continue;
    lowest = std::min(lowest, alg->min_sdk);
    auto it = best.find(alg->min_sdk);
    // Only a strictly stronger digest replaces the entry, so among equals the first stored stays:
    // 0x0101 followed by 0x0103 keeps 0x0101.
    if (it == best.end() || Strength(alg->digest) > Strength(it->second.first->digest)) {
      best[alg->min_sdk] = {alg, s.value};
    }
  }
  // Must come before the comparison below, where `lowest` would still hold its starting value and
  // produce a meaningless message.
  if (best.empty()) return Fail("no supported signatures");
  // A signer offering just 0x0421 fails here when the range starts at kApiN, since levels below
  // kApiP would have nothing to check.
  if (min_sdk < lowest) {
    return std::unexpected(
        Errorf("no supported signatures: minimum provided signature version {} > minSdkVersion {}",
               lowest, min_sdk));
  }
  std::vector<std::pair<const SignatureAlgorithm*, std::string_view>> out;
  for (auto& [level, sig] : best) out.push_back(sig);
  // Ordering by id fixes which failure is reported first when several signatures are bad.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first->id < b.first->id; });
  return out;
}

// Verifies the signer's signatures over its signed data that the platforms
// of [min, max] check, with the signer's key. Returns the content digests
// those signatures vouch for; fails on the first signature that does not
// verify or does not fit the key.
Result<std::set<ContentDigestKind>> VerifySignedData(const RawSigner& s, int min, int max) {
  auto to_verify = SignaturesToVerify(s.signatures, min, max);
  if (!to_verify) return std::unexpected(to_verify.error());
  auto key = ParsePublicKey(s.public_key);
  if (!key) return std::unexpected(support::Wrap(key.error(), "malformed public key"));
  std::set<ContentDigestKind> digests_to_check;
  for (auto& [alg, sig] : *to_verify) {
    if (key->type() != alg->key_type) {
      return std::unexpected(
          Errorf("malformed public key for signature algorithm {:#06x}", alg->id));
    }
    auto ok = key->Verify(alg->md, alg->padding, alg->salt_bytes, s.signed_data, sig);
    if (!ok)
      return std::unexpected(
          support::Wrap(ok.error(), fmt::format("failed to verify {:#06x} signature", alg->id)));
    if (!*ok)
      return std::unexpected(Errorf("{:#06x} signature over signed-data did not verify", alg->id));
    digests_to_check.insert(alg->digest);
  }
  return digests_to_check;
}

// The signer's certificates (DER). Fails on the first that does not parse,
// or when there is none.
Result<std::vector<std::string>> ReadCertificates(const RawSigner& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.certificates.size(); ++i) {
    // Parsing is only a test here; the stored bytes are what gets returned, so later comparisons
    // see the certificate unchanged.
    if (!ParseCertificate(s.certificates[i])) {
      return std::unexpected(Errorf("malformed certificate #{}", i + 1));
    }
    out.emplace_back(s.certificates[i]);
  }
  // Guarantees a first element, which VerifySigner and ReadSignerAttributes use without checking.
  if (out.empty()) return Fail("no certificates");
  return out;
}

// Fails unless the signer's key is the key of `first_certificate`; either
// the stored or the canonical encoding of that key is accepted.
support::Status CheckKeyMatchesCertificate(const RawSigner& s,
                                           const std::string& first_certificate) {
  Certificate first = *ParseCertificate(first_certificate);
  std::string cert_key = first.PublicKeyInfoDer();
  std::string canonical;
  if (std::optional<PublicKey> k = first.Key()) canonical = k->CanonicalDer();
  if (s.public_key != cert_key && s.public_key != canonical) {
    return Fail("public key mismatch between certificate and signature record");
  }
  return {};
}

// Fails unless the signatures and the digests name the same algorithms in
// the same order.
support::Status CheckDigestAlgorithms(const RawSigner& s) {
  // The sizes are compared first because std::equal takes its length from the signatures alone and
  // would run past a shorter digest list.
  if (s.signatures.size() != s.digests.size() ||
      !std::equal(s.signatures.begin(), s.signatures.end(), s.digests.begin(),
                  [](const IdValue& a, const IdValue& b) { return a.id == b.id; })) {
    return Fail("signature algorithms mismatch between signatures and digests records");
  }
  return {};
}

// Reads the signed attributes the scheme knows into `out`: v2's stripping
// protection (fails when it names a v3 block that was not found), v3's
// proof-of-rotation lineage (which must end with the signer's certificate)
// and v3's rotation min SDK. Fails on a malformed attribute.
support::Status ReadSignerAttributes(const RawSigner& s, Scheme scheme, const SchemeContext& ctx,
                                     SchemeSigner& out) {
  const bool v3 = scheme != Scheme::kV2;
  // `out.certificates` must be filled before this loop, since the lineage is compared with its
  // first entry. Each id counts only under its own scheme; other attributes are ignored.
  for (const IdValue& a : s.attributes) {
    if (scheme == Scheme::kV2 && a.id == kStrippingProtectionAttr) {
      if (a.value.size() < 4) return Fail("malformed stripping protection attribute");
      uint32_t referenced = LoadU32(a.value, 0);
      // Only a reference to scheme 3 has an effect. The caller must therefore have dealt with the
      // v3 block, and recorded it in `found_schemes`, before verifying v2.
      if (referenced == 3 && !ctx.found_schemes.contains(3)) {
        return Fail(
            "v2 signature indicates APK is signed using APK Signature Scheme v3, but no such "
            "signature was found. Signature stripped?");
      }
    } else if (v3 && a.id == kProofOfRotationAttr) {
      auto lineage = ReadLineage(a.value, true);
      if (!lineage) return std::unexpected(lineage.error());
      // The newest node has to be the current signer, byte for byte; otherwise the lineage would
      // describe someone else's rotation.
      if (lineage->empty() || lineage->back() != out.certificates[0]) {
        return Fail("proof-of-rotation lineage does not end with the signer's certificate");
      }
      out.lineage = std::move(*lineage);
    } else if (scheme == Scheme::kV3 && a.id == kRotationMinSdkVersionAttr) {
      if (a.value.size() < 4) return Fail("malformed rotation min SDK version attribute");
      // Only handed on here; VerifySchemeBlock uses the context's own `rotation_min_sdk`, not this
      // one.
      out.rotation_min_sdk = LoadU32(a.value, 0);
    }
  }
  return {};
}

// Compares the signer's digests of each kind in `kinds` with the APK's
// content. Fails when a digest cannot be computed or does not match.
support::Status CheckContentDigests(const RawSigner& s, const std::set<ContentDigestKind>& kinds,
                                    ContentDigester& digester) {
  for (ContentDigestKind kind : kinds) {
    auto actual = digester.Get(kind);
    if (!actual) return std::unexpected(actual.error());
    // Several algorithms can share a kind, and all their digests must match. With 0x0101 and
    // 0x0103 both present, both values are compared, even though only one of the signatures was
    // picked.
    for (const IdValue& d : s.digests) {
      const SignatureAlgorithm* alg = FindAlgorithm(d.id);
      if (alg == nullptr || alg->digest != kind) continue;
      if (d.value != *actual) {
        return std::unexpected(Errorf("APK integrity check failed. {:#06x} digest mismatch", d.id));
      }
    }
  }
  return {};
}

// The order of the steps matters: the signatures come first because what follows reads data they
// cover, and the certificates come before the key and attribute checks that use the first one.
// Content digests come last, so a signer that fails earlier costs no hashing of the APK here.
Result<SchemeSigner> VerifySigner(const RawSigner& s, Scheme scheme, const SchemeContext& ctx) {
  const bool v3 = scheme != Scheme::kV2;
  SchemeSigner out;
  out.min_sdk = s.min_sdk;
  out.max_sdk = s.max_sdk;
  // The upper bound keeps the cast to int below from turning negative.
  if (v3 && (s.min_sdk > 0x7fffffff || s.min_sdk > s.max_sdk)) {
    return std::unexpected(Errorf("invalid SDK versions: min {}, max {}", s.min_sdk, s.max_sdk));
  }
  if (s.signatures.empty()) return Fail("no signatures");
  // v3 signers are checked over their own platform range, v2 over the APK's.
  int min = v3 ? static_cast<int>(s.min_sdk) : ctx.min_sdk;
  // The maximum is clamped rather than refused, so a signer open to all later levels, such as
  // 0xffffffff, becomes 0x7fffffff.
  int max = v3 ? static_cast<int>(std::min<uint32_t>(s.max_sdk, 0x7fffffff)) : ctx.max_sdk;
  auto digests_to_check = VerifySignedData(s, min, max);
  if (!digests_to_check) return std::unexpected(digests_to_check.error());
  // The range used so far came from the unsigned part of the record. Without this match and the
  // next, a signer could be moved to other levels with its signatures still verifying.
  if (v3 && s.signed_min_sdk != s.min_sdk) {
    return Fail("minSdkVersion mismatch between signed data and signer record");
  }
  if (v3 && s.signed_max_sdk != s.max_sdk) {
    return Fail("maxSdkVersion mismatch between signed data and signer record");
  }
  auto certificates = ReadCertificates(s);
  if (!certificates) return std::unexpected(certificates.error());
  out.certificates = std::move(*certificates);
  if (auto st = CheckKeyMatchesCertificate(s, out.certificates[0]); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = CheckDigestAlgorithms(s); !st) return std::unexpected(st.error());
  if (auto st = ReadSignerAttributes(s, scheme, ctx, out); !st) return std::unexpected(st.error());
  if (auto st = CheckContentDigests(s, *digests_to_check, *ctx.digester); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

// Reports what a block claims, without checking signatures or digests. An unreadable signer list
// gives an empty result, and a malformed signer is left out while the others are kept.
std::vector<SchemeSigner> ReadSchemeSigners(std::string_view block, Scheme scheme) {
  std::vector<SchemeSigner> out;
  auto signers = SplitSigners(block);
  if (!signers) return out;
  for (std::string_view bytes : *signers) {
    auto s = SplitSigner(bytes, scheme);
    if (!s) continue;
    SchemeSigner signer;
    signer.min_sdk = s->min_sdk;
    signer.max_sdk = s->max_sdk;
    for (std::string_view c : s->certificates) signer.certificates.emplace_back(c);
    if (scheme != Scheme::kV2) {
      for (const IdValue& a : s->attributes) {
        if (a.id != kProofOfRotationAttr) continue;
        // A lineage that cannot be read leaves the field empty but does not drop the signer.
        if (auto lineage = ReadLineage(a.value, false)) signer.lineage = std::move(*lineage);
      }
    }
    out.push_back(std::move(signer));
  }
  if (scheme != Scheme::kV2) {
    // Signers with the same minimum keep their stored order; v2 signers have no range and are left
    // as stored.
    std::stable_sort(out.begin(), out.end(),
                     [](auto& a, auto& b) { return a.min_sdk < b.min_sdk; });
  }
  return out;
}

Result<std::vector<SchemeSigner>> VerifySchemeBlock(std::string_view block, Scheme scheme,
                                                    const SchemeContext& ctx) {
  const char* name = SchemeName(scheme);
  auto signers = SplitSigners(block);
  if (!signers) return std::unexpected(support::Wrap(signers.error(), name));
  std::vector<SchemeSigner> out;
  for (size_t i = 0; i < signers->size(); ++i) {
    auto raw = SplitSigner((*signers)[i], scheme);
    if (!raw)
      return std::unexpected(support::Wrap(raw.error(), fmt::format("{} signer #{}", name, i + 1)));
    auto signer = VerifySigner(*raw, scheme, ctx);
    if (!signer)
      return std::unexpected(
          support::Wrap(signer.error(), fmt::format("{} signer #{}", name, i + 1)));
    out.push_back(std::move(*signer));
  }
  if (scheme == Scheme::kV2) return out;

  // The signers, in platform order, must cover the range without gaps, and
  // their lineages may only grow.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.min_sdk < b.min_sdk; });
  int64_t first_min = -1;
  int64_t last_max = 0;
  size_t lineage_size = 0;
  const std::vector<std::string>* longest = nullptr;
  for (const SchemeSigner& s : out) {
    if (first_min < 0) {
      first_min = s.min_sdk;
    } else if (s.min_sdk != last_max + 1) {
      return std::unexpected(Errorf("{}: inconsistent SDK versions between signers", name));
    }
    last_max = s.max_sdk;
    if (!s.lineage.empty()) {
      if (s.lineage.size() < lineage_size) {
        return std::unexpected(Errorf("{}: inconsistent lineages between signers", name));
      }
      lineage_size = s.lineage.size();
      longest = &s.lineage;
    }
  }
  for (const SchemeSigner& s : out) {
    if (longest == nullptr || s.lineage.empty()) continue;
    if (!std::equal(s.lineage.begin(), s.lineage.end(), longest->begin())) {
      return std::unexpected(Errorf("{}: inconsistent lineages between signers", name));
    }
  }
  int64_t needed_max = ctx.max_sdk;
  if (scheme == Scheme::kV3 && ctx.rotation_min_sdk > 0) needed_max = ctx.rotation_min_sdk - 1;
  // The v3.1 block serves only the newest platforms, below which v3 answers.
  bool check_min = scheme == Scheme::kV3;
  if ((check_min && first_min > ctx.min_sdk) || last_max < needed_max) {
    return std::unexpected(
        Errorf("{}: missing SDK version coverage: signers cover {} to {}, needed {} to {}", name,
               first_min, last_max, ctx.min_sdk, needed_max));
  }
  return out;
}

}  // namespace tarnwick::apk
