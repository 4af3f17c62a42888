// One JAR signature block: a detached PKCS #7 SignedData over a .SF file.
#include "apk/jar_signature_block.h"

#include "apk/api_levels.h"

#include <openssl/x509v3.h>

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

// The levels for a bare key algorithm with `digest_nid`, or nothing when
// `signature_nid` is no bare key algorithm of `key_type`.
std::optional<std::vector<Range>> BareKeyLevels(int digest_nid, int signature_nid, int key_type) {
  if (signature_nid == NID_rsaEncryption && key_type == EVP_PKEY_RSA) {
    switch (digest_nid) {
      case NID_md5:
      case NID_sha1:
        return kAllLevels;
      case NID_sha224:
        return kBefore9AndFrom21;
      case NID_sha256:
        return kBefore9AndFrom18;
      case NID_sha384:
      case NID_sha512:
        return kFrom18;
    }
    return std::vector<Range>{};
  }
  if (signature_nid == NID_X9_62_id_ecPublicKey && key_type == EVP_PKEY_EC) {
    switch (digest_nid) {
      case NID_sha1:
      case NID_sha256:
      case NID_sha384:
      case NID_sha512:
        return kFrom18;
      case NID_sha224:
        return kFrom21;
    }
    return std::vector<Range>{};
  }
  if (signature_nid == NID_dsa && key_type == EVP_PKEY_DSA) {
    switch (digest_nid) {
      case NID_sha1:
        return kAllLevels;
      case NID_sha224:
      case NID_sha256:
        return kFrom22;
    }
    return std::vector<Range>{};
  }
  return std::nullopt;
}

// The levels for a combined signature algorithm, none when it names another
// digest or key type than the signer's, or is unknown.
std::vector<Range> CombinedLevels(int digest_nid, int signature_nid, int key_type) {
  struct Combined {
    int signature_nid;
    int digest_nid;
    int key_type;
  };
  static constexpr Combined kCombined[] = {
      {NID_md5WithRSAEncryption, NID_md5, EVP_PKEY_RSA},
      {NID_sha1WithRSAEncryption, NID_sha1, EVP_PKEY_RSA},
      {NID_sha224WithRSAEncryption, NID_sha224, EVP_PKEY_RSA},
      {NID_sha256WithRSAEncryption, NID_sha256, EVP_PKEY_RSA},
      {NID_sha384WithRSAEncryption, NID_sha384, EVP_PKEY_RSA},
      {NID_sha512WithRSAEncryption, NID_sha512, EVP_PKEY_RSA},
      {NID_ecdsa_with_SHA1, NID_sha1, EVP_PKEY_EC},
      {NID_ecdsa_with_SHA224, NID_sha224, EVP_PKEY_EC},
      {NID_ecdsa_with_SHA256, NID_sha256, EVP_PKEY_EC},
      {NID_ecdsa_with_SHA384, NID_sha384, EVP_PKEY_EC},
      {NID_ecdsa_with_SHA512, NID_sha512, EVP_PKEY_EC},
      {NID_dsaWithSHA1, NID_sha1, EVP_PKEY_DSA},
      {NID_dsa_with_SHA224, NID_sha224, EVP_PKEY_DSA},
      {NID_dsa_with_SHA256, NID_sha256, EVP_PKEY_DSA},
  };
  for (const Combined& c : kCombined) {
    if (c.signature_nid != signature_nid) continue;
    if (c.digest_nid != digest_nid || c.key_type != key_type) return {};
    switch (signature_nid) {
      case NID_sha1WithRSAEncryption:
        return kAllLevels;
      case NID_sha256WithRSAEncryption:
        return kBefore9AndFrom18;
      case NID_md5WithRSAEncryption:
      case NID_sha224WithRSAEncryption:
        return kBefore9AndFrom21;
      case NID_dsaWithSHA1:
        return kFrom9;
      case NID_ecdsa_with_SHA1:
        return kFrom18;
      default:
        return kFrom21;
    }
  }
  return {};
}

// The levels on which a SignerInfo with these algorithms verifies.
std::vector<Range> SupportedLevels(int digest_nid, int signature_nid, int key_type) {
  if (auto bare = BareKeyLevels(digest_nid, signature_nid, key_type)) return std::move(*bare);
  return CombinedLevels(digest_nid, signature_nid, key_type);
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

std::string CertDer(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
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

X509* SignerCertificate(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  STACK_OF(X509)* certs = p7->d.sign->cert;
  if (certs == nullptr || si->issuer_and_serial == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                        si->issuer_and_serial->serial);
}

// Fails when the SignerInfo's digest and signature algorithms, with the
// signer's key type, do not verify on every level of [min_sdk, max_sdk].
Status CheckSignerAlgorithms(const EVP_MD* md, int digest_nid, int signature_nid, int key_type,
                             std::string_view block_name, int min_sdk, int max_sdk) {
  std::string unsupported =
      UnsupportedLevels(min_sdk, max_sdk, SupportedLevels(digest_nid, signature_nid, key_type));
  if (md == nullptr || !unsupported.empty()) {
    return std::unexpected(
        Errorf("JAR signature {} uses digest algorithm {} and signature algorithm {} which is not "
               "supported on API Level(s) {} for which this APK is being verified",
               block_name, OBJ_nid2sn(digest_nid), OBJ_nid2sn(signature_nid),
               unsupported.empty() ? fmt::format("{}-{}", min_sdk, max_sdk) : unsupported));
  }
  return {};
}

// Fails when the signing certificate has critical extensions or a key usage
// that excludes signatures. The platform checks these itself rather than
// trusting the certificate.
Status CheckCertificateUsage(X509* cert) {
  if (X509_get_extension_flags(cert) & EXFLAG_CRITICAL) {
    return Fail("signing certificate has unsupported critical extensions");
  }
  uint32_t usage = X509_get_key_usage(cert);
  if (usage != UINT32_MAX && !(usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION))) {
    return Fail("signing certificate not authorized for use in digital signatures");
  }
  return {};
}

// The bytes the SignerInfo's signature covers: the .SF bytes, or its signed
// attributes when it has any, which must then hold the .SF bytes' digest
// (and, for API 24 and up, the content type). Nothing when the attributes do
// not match, so the SignerInfo does not verify; an error when the block is
// unusable.
Result<std::optional<std::string>> SignedBytes(PKCS7* p7, PKCS7_SIGNER_INFO* si, const EVP_MD* md,
                                               std::string_view sf, int min_sdk, int max_sdk) {
  if (si->auth_attr == nullptr || sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0) {
    return std::string(sf);
  }
  if (min_sdk < kApiKitKat) {
    return Fail("APKs with Signed Attributes broken on platforms with API Level < 19");
  }
  if (max_sdk >= kApiN) {
    ASN1_TYPE* ct = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    if (ct == nullptr || ct->type != V_ASN1_OBJECT)
      return Fail("no Content Type in signed attributes");
    ASN1_OBJECT* content = p7->d.sign->contents ? p7->d.sign->contents->type : nullptr;
    if (content == nullptr || OBJ_cmp(ct->value.object, content) != 0) return std::nullopt;
  }
  ASN1_TYPE* md_attr = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
  if (md_attr == nullptr || md_attr->type != V_ASN1_OCTET_STRING) {
    return Fail("no content digest in signed attributes");
  }
  std::string want(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(md_attr->value.octet_string)),
      static_cast<size_t>(ASN1_STRING_length(md_attr->value.octet_string)));
  if (Digest(md, sf) != want) return std::nullopt;
  // The signature covers the attributes re-tagged as a SET, in their order.
  unsigned char* der = nullptr;
  int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                          ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (len <= 0) return Fail("failed to encode signed attributes");
  std::string signed_bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return signed_bytes;
}

// Verifies one SignerInfo over the .SF bytes: nullptr when it does not
// verify (the next SignerInfo may still), an error when the block is unusable.
Result<X509*> VerifySignerInfo(PKCS7* p7, PKCS7_SIGNER_INFO* si, std::string_view sf,
                               std::string_view block_name, int min_sdk, int max_sdk) {
  int digest_nid = OBJ_obj2nid(si->digest_alg->algorithm);
  const EVP_MD* md = EVP_get_digestbynid(digest_nid);
  X509* cert = SignerCertificate(p7, si);
  if (cert == nullptr)
    return Fail("signing certificate referenced in SignerInfo not found in SignedData");
  EVP_PKEY* key = X509_get0_pubkey(cert);
  int key_type = key ? EVP_PKEY_get_base_id(key) : 0;
  int signature_nid = OBJ_obj2nid(si->digest_enc_alg->algorithm);
  if (auto st = CheckSignerAlgorithms(md, digest_nid, signature_nid, key_type, block_name, min_sdk,
                                      max_sdk);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = CheckCertificateUsage(cert); !st) return std::unexpected(st.error());
  auto signed_bytes = SignedBytes(p7, si, md, sf, min_sdk, max_sdk);
  if (!signed_bytes) return std::unexpected(signed_bytes.error());
  if (!*signed_bytes) return nullptr;
  std::string_view sig(reinterpret_cast<const char*>(ASN1_STRING_get0_data(si->enc_digest)),
                       static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
  auto ok = VerifySignature(key, md, key_type == EVP_PKEY_RSA ? Padding::kPkcs1 : Padding::kNone, 0,
                            **signed_bytes, sig);
  if (!ok) return std::unexpected(ok.error());
  return *ok ? cert : nullptr;
}

}  // namespace

Result<JarSignatureBlock> JarSignatureBlock::Parse(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (p7 == nullptr) {
    std::string why = OpensslError();
    // A certificate inside may carry a non-minimal INTEGER; the stored
    // bytes are still what Chain() hands out.
    if (auto repaired = RepairDerIntegers(der)) {
      auto q = reinterpret_cast<const unsigned char*>(repaired->data());
      p7 = d2i_PKCS7(nullptr, &q, static_cast<long>(repaired->size()));
    }
    if (p7 == nullptr) return Fail("failed to parse PKCS #7 SignedData: " + why);
  }
  JarSignatureBlock block(der, p7);
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return Fail("not a PKCS #7 SignedData");
  return block;
}

// The signing certificate followed by the rest of the block's certificates,
// as stored when the stored list lines up with the parsed one.
std::vector<std::string> JarSignatureBlock::Chain(X509* signing) const {
  STACK_OF(X509)* certs = p7_->d.sign->cert;
  int count = certs != nullptr ? sk_X509_num(certs) : 0;
  std::vector<std::string_view> stored = StoredCertificates(der_);
  bool aligned = stored.size() == static_cast<size_t>(count);
  auto der = [&](int i) {
    return aligned ? std::string(stored[static_cast<size_t>(i)]) : CertDer(sk_X509_value(certs, i));
  };
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    if (sk_X509_value(certs, i) == signing) out.push_back(der(i));
  }
  if (out.empty()) out.push_back(CertDer(signing));
  for (int i = 0; i < count; ++i) {
    if (sk_X509_value(certs, i) != signing) out.push_back(der(i));
  }
  return out;
}

std::optional<std::vector<std::string>> JarSignatureBlock::FirstSignerChain() const {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7_.get());
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0) return std::nullopt;
  X509* cert = SignerCertificate(p7_.get(), sk_PKCS7_SIGNER_INFO_value(infos, 0));
  if (cert == nullptr) return std::nullopt;
  return Chain(cert);
}

Result<std::optional<std::vector<std::string>>> JarSignatureBlock::Verify(std::string_view sf,
                                                                          std::string_view name,
                                                                          int min_sdk,
                                                                          int max_sdk) const {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7_.get());
  int count = infos ? sk_PKCS7_SIGNER_INFO_num(infos) : 0;
  if (count == 0) return Fail("no signers");
  // Before API 24 the platform tries only the first SignerInfo.
  if (min_sdk < kApiN) count = 1;
  for (int i = 0; i < count; ++i) {
    auto cert = VerifySignerInfo(p7_.get(), sk_PKCS7_SIGNER_INFO_value(infos, i), sf, name, min_sdk,
                                 max_sdk);
    if (!cert) return std::unexpected(cert.error());
    if (*cert != nullptr) return Chain(*cert);
  }
  return std::nullopt;
}

}  // namespace tarnwick::apk
