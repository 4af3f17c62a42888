// JAR signing (APK Signature Scheme v1).
#include "apk/jar_signature.h"

#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <optional>

#include "apk/crypto.h"
#include "apk/jar_manifest.h"
#include "apk/parallel.h"
#include "support/base/strings.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kMetaInf = "META-INF/";
constexpr std::string_view kManifestName = "META-INF/MANIFEST.MF";
constexpr int kApiJellyBeanMr2 = 18;
constexpr int kApiN = 24;
constexpr int kApiGingerbread = 9;
constexpr int kApiKitKat = 19;
constexpr int kMaxApi = 0x7fffffff;

struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, P7Free>;

// Whether an entry's digest must be in the manifest: every file outside
// META-INF. The platform exempts all of META-INF, not only the signature
// files the JAR specification exempts, so an unlisted META-INF file does not
// fail verification (it is simply not protected).
bool DigestNeededInManifest(std::string_view name) {
  return !name.starts_with(kMetaInf) && !name.ends_with('/');
}

const EVP_MD* MdByJcaName(std::string_view name) {
  if (name == "MD5") return EVP_md5();
  if (name == "SHA-1") return EVP_sha1();
  if (name == "SHA-256") return EVP_sha256();
  if (name == "SHA-384") return EVP_sha384();
  if (name == "SHA-512") return EVP_sha512();
  return nullptr;
}

struct NamedDigest {
  std::string algorithm;  // "SHA-256" and so on
  std::string digest;
};

// The digests of a section that the platforms of the range check. Before API
// 18 the platform walks the Digest-Algorithms list (default "SHA SHA1") and
// takes the first digest present; from API 18 it takes the strongest of
// SHA-512, SHA-384, SHA-256 and SHA-1. An undecodable digest is an error.
Result<std::vector<NamedDigest>> DigestsToVerify(const JarSection& section, std::string_view suffix,
                                                 int min_sdk, int max_sdk) {
  std::vector<NamedDigest> out;
  if (min_sdk < kApiJellyBeanMr2) {
    std::string algs = section.Get("Digest-Algorithms").value_or("SHA SHA1");
    for (std::string_view tok : support::Split(algs, " ")) {
      tok = support::TrimSpace(tok);
      if (tok.empty()) continue;
      auto b64 = section.Get(std::string(tok) + std::string(suffix));
      if (!b64) continue;
      std::string upper(tok);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string canonical;
      if (upper == "MD5")
        canonical = "MD5";
      else if (upper == "SHA" || upper == "SHA1" || upper == "SHA-1")
        canonical = "SHA-1";
      else if (upper == "SHA-256")
        canonical = "SHA-256";
      else if (upper == "SHA-384" && min_sdk >= kApiGingerbread)
        canonical = "SHA-384";
      else if (upper == "SHA-512" && min_sdk >= kApiGingerbread)
        canonical = "SHA-512";
      else
        continue;
      auto d = DecodeBase64(support::TrimSpace(*b64));
      if (!d) return std::unexpected(Errorf("malformed base64 {} digest", canonical));
      out.push_back({canonical, *d});
      break;
    }
    if (out.empty()) return out;
  }
  if (max_sdk >= kApiJellyBeanMr2) {
    static constexpr std::pair<const char*, const char*> kAlgs[] = {
        {"SHA-512", "SHA-512"}, {"SHA-384", "SHA-384"}, {"SHA-256", "SHA-256"}, {"SHA-1", "SHA1"}};
    for (auto [alg_name, attr_prefix] : kAlgs) {
      const std::string alg = alg_name;
      auto b64 = section.Get(std::string(attr_prefix) + std::string(suffix));
      if (!b64) continue;
      auto d = DecodeBase64(support::TrimSpace(*b64));
      if (!d) return std::unexpected(Errorf("malformed base64 {} digest", alg));
      bool same = std::any_of(out.begin(), out.end(), [&](const NamedDigest& n) {
        return n.algorithm == alg && n.digest == *d;
      });
      if (!same) out.push_back({alg, *d});
      break;
    }
  }
  return out;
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
std::vector<Range> SupportedLevels(int digest_nid, int signature_nid, int key_type) {
  const std::vector<Range> all = {{0, kMaxApi}};
  const std::vector<Range> pre9_and_from18 = {{0, 8}, {18, kMaxApi}};
  const std::vector<Range> pre9_and_from21 = {{0, 8}, {21, kMaxApi}};
  const std::vector<Range> from9 = {{9, kMaxApi}};
  const std::vector<Range> from18 = {{18, kMaxApi}};
  const std::vector<Range> from21 = {{21, kMaxApi}};
  const std::vector<Range> from22 = {{22, kMaxApi}};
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
  if (signature_nid == NID_rsaEncryption && key_type == EVP_PKEY_RSA) {
    switch (digest_nid) {
      case NID_md5:
      case NID_sha1:
        return all;
      case NID_sha224:
        return pre9_and_from21;
      case NID_sha256:
        return pre9_and_from18;
      case NID_sha384:
      case NID_sha512:
        return from18;
    }
    return {};
  }
  if (signature_nid == NID_X9_62_id_ecPublicKey && key_type == EVP_PKEY_EC) {
    switch (digest_nid) {
      case NID_sha1:
      case NID_sha256:
      case NID_sha384:
      case NID_sha512:
        return from18;
      case NID_sha224:
        return from21;
    }
    return {};
  }
  if (signature_nid == NID_dsa && key_type == EVP_PKEY_DSA) {
    switch (digest_nid) {
      case NID_sha1:
        return all;
      case NID_sha224:
      case NID_sha256:
        return from22;
    }
    return {};
  }
  for (const Combined& c : kCombined) {
    if (c.signature_nid != signature_nid) continue;
    if (c.digest_nid != digest_nid || c.key_type != key_type) return {};
    switch (signature_nid) {
      case NID_sha1WithRSAEncryption:
        return all;
      case NID_sha256WithRSAEncryption:
        return pre9_and_from18;
      case NID_md5WithRSAEncryption:
      case NID_sha224WithRSAEncryption:
        return pre9_and_from21;
      case NID_dsaWithSHA1:
        return from9;
      case NID_ecdsa_with_SHA1:
        return from18;
      default:
        return from21;
    }
  }
  return {};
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

Result<Pkcs7Ptr> ParseSignedData(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7) return Fail("failed to parse PKCS #7 SignedData: " + OpensslError());
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr)
    return Fail("not a PKCS #7 SignedData");
  return p7;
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

// The signing certificate followed by the rest of the block's certificates,
// as stored when the stored list lines up with the parsed one.
std::vector<std::string> Chain(PKCS7* p7, X509* signing, std::string_view block) {
  STACK_OF(X509)* certs = p7->d.sign->cert;
  int count = certs != nullptr ? sk_X509_num(certs) : 0;
  std::vector<std::string_view> stored = StoredCertificates(block);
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

X509* SignerCertificate(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  STACK_OF(X509)* certs = p7->d.sign->cert;
  if (certs == nullptr || si->issuer_and_serial == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                        si->issuer_and_serial->serial);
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
  std::string unsupported =
      UnsupportedLevels(min_sdk, max_sdk, SupportedLevels(digest_nid, signature_nid, key_type));
  if (md == nullptr || !unsupported.empty()) {
    return std::unexpected(
        Errorf("JAR signature {} uses digest algorithm {} and signature algorithm {} which is not "
               "supported on API Level(s) {} for which this APK is being verified",
               block_name, OBJ_nid2sn(digest_nid), OBJ_nid2sn(signature_nid),
               unsupported.empty() ? fmt::format("{}-{}", min_sdk, max_sdk) : unsupported));
  }
  // The platform checks these itself rather than trusting the certificate.
  if (X509_get_extension_flags(cert) & EXFLAG_CRITICAL) {
    return Fail("signing certificate has unsupported critical extensions");
  }
  uint32_t usage = X509_get_key_usage(cert);
  if (usage != UINT32_MAX && !(usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION))) {
    return Fail("signing certificate not authorized for use in digital signatures");
  }
  std::string signed_bytes;
  if (si->auth_attr != nullptr && sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    if (min_sdk < kApiKitKat) {
      return Fail("APKs with Signed Attributes broken on platforms with API Level < 19");
    }
    if (max_sdk >= kApiN) {
      ASN1_TYPE* ct = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
      if (ct == nullptr || ct->type != V_ASN1_OBJECT)
        return Fail("no Content Type in signed attributes");
      ASN1_OBJECT* content = p7->d.sign->contents ? p7->d.sign->contents->type : nullptr;
      if (content == nullptr || OBJ_cmp(ct->value.object, content) != 0) return nullptr;
    }
    ASN1_TYPE* md_attr = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
    if (md_attr == nullptr || md_attr->type != V_ASN1_OCTET_STRING) {
      return Fail("no content digest in signed attributes");
    }
    std::string want(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(md_attr->value.octet_string)),
        static_cast<size_t>(ASN1_STRING_length(md_attr->value.octet_string)));
    if (Digest(md, sf) != want) return nullptr;
    // The signature covers the attributes re-tagged as a SET, in their order.
    unsigned char* der = nullptr;
    int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                            ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (len <= 0) return Fail("failed to encode signed attributes");
    signed_bytes.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  } else {
    signed_bytes.assign(sf);
  }
  std::string_view sig(reinterpret_cast<const char*>(ASN1_STRING_get0_data(si->enc_digest)),
                       static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
  auto ok = VerifySignature(key, md, key_type == EVP_PKEY_RSA ? Padding::kPkcs1 : Padding::kNone, 0,
                            signed_bytes, sig);
  if (!ok) return std::unexpected(ok.error());
  return *ok ? cert : nullptr;
}

struct Signer {
  std::string name;
  std::string block_entry;
  std::string sf_entry;
  std::vector<std::string> chain;
  std::set<std::string> sf_entry_names;
  bool ignored = false;
};

// The signers: each signature block whose .SF file exists.
std::vector<Signer> FindSigners(const ZipArchive& zip) {
  std::map<std::string_view, const ZipEntry*> sf_files;
  for (const ZipEntry& e : zip.entries()) {
    if (e.name.starts_with(kMetaInf) && e.name.ends_with(".SF")) sf_files.emplace(e.name, &e);
  }
  std::vector<Signer> out;
  for (const ZipEntry& e : zip.entries()) {
    std::string_view n = e.name;
    if (!n.starts_with(kMetaInf) || n == kManifestName) continue;
    if (!(n.ends_with(".RSA") || n.ends_with(".DSA") || n.ends_with(".EC"))) continue;
    std::string sf = std::string(n.substr(0, n.rfind('.'))) + ".SF";
    if (!sf_files.contains(sf)) continue;
    out.push_back({std::string(n.substr(kMetaInf.size())), std::string(n), sf, {}, {}, false});
  }
  return out;
}

Status CheckStrippedSchemes(const JarSection& main, const std::set<int>& found) {
  auto signed_with = main.Get("X-Android-APK-Signed");
  if (!signed_with) return {};
  for (std::string_view tok : support::Split(*signed_with, ",")) {
    tok = support::TrimSpace(tok);
    int id = 0;
    if (tok == "2")
      id = 2;
    else if (tok == "3")
      id = 3;
    else
      continue;  // unknown or future schemes cannot be checked
    if (!found.contains(id)) {
      return std::unexpected(
          Errorf("JAR signature indicates APK is signed using APK Signature Scheme v{} but no such "
                 "signature was found. Signature stripped?",
                 id));
    }
  }
  return {};
}

// Checks the .SF file against the manifest; on success records the entry
// names the .SF file covers.
Status VerifySfAgainstManifest(Signer& s, std::string_view sf_bytes,
                               std::string_view manifest_bytes, const JarManifest& manifest,
                               const std::map<std::string, const JarSection*>& by_name, int min_sdk,
                               int max_sdk, const std::set<int>& found) {
  JarManifest sf = ParseJarManifest(sf_bytes);
  if (!sf.main || !sf.main->Get("Signature-Version")) {
    s.ignored = true;  // the platform skips such a signer
    return {};
  }
  if (max_sdk >= kApiN) {
    if (auto st = CheckStrippedSchemes(*sf.main, found); !st) return st;
  }
  bool signtool = sf.main->Get("Created-By").value_or("").find("signtool") != std::string::npos;
  auto digest_of = [](const std::string& alg, std::string_view bytes) {
    return Digest(MdByJcaName(alg), bytes);
  };
  auto whole =
      DigestsToVerify(*sf.main, signtool ? "-Digest" : "-Digest-Manifest", min_sdk, max_sdk);
  if (!whole) return std::unexpected(whole.error());
  bool manifest_verified = !whole->empty();
  for (const NamedDigest& d : *whole) {
    if (digest_of(d.algorithm, manifest_bytes) != d.digest) manifest_verified = false;
  }
  if (!signtool && manifest.main) {
    auto main_digests =
        DigestsToVerify(*sf.main, "-Digest-Manifest-Main-Attributes", min_sdk, max_sdk);
    if (!main_digests) return std::unexpected(main_digests.error());
    std::string_view main_bytes = manifest_bytes.substr(manifest.main->start, manifest.main->size);
    for (const NamedDigest& d : *main_digests) {
      if (digest_of(d.algorithm, main_bytes) != d.digest) {
        return std::unexpected(
            Errorf("{}: manifest main section {} digest did not verify", s.sf_entry, d.algorithm));
      }
    }
  }
  for (const JarSection& section : sf.sections) {
    auto name = section.Name();
    if (!name) {
      s.ignored = true;
      return {};
    }
    if (!s.sf_entry_names.insert(*name).second) {
      s.ignored = true;
      return {};
    }
    if (manifest_verified) continue;
    auto it = by_name.find(*name);
    if (it == by_name.end()) {
      return std::unexpected(Errorf("{} has no digest for {} in the manifest", s.sf_entry, *name));
    }
    auto digests = DigestsToVerify(section, "-Digest", min_sdk, max_sdk);
    if (!digests) return std::unexpected(digests.error());
    if (digests->empty()) {
      return std::unexpected(Errorf("no digest for {} in {}", *name, s.sf_entry));
    }
    size_t start = it->second->start;
    size_t size = it->second->size;
    // Old signtool versions left out the empty line that ends a section.
    if (signtool && size >= 2 && manifest_bytes[start + size - 1] == '\n' &&
        manifest_bytes[start + size - 2] == '\n') {
      --size;
    }
    for (const NamedDigest& d : *digests) {
      if (digest_of(d.algorithm, manifest_bytes.substr(start, size)) != d.digest) {
        return std::unexpected(
            Errorf("{} digest of META-INF/MANIFEST.MF section for {} does not match the digest "
                   "specified in {}",
                   d.algorithm, *name, s.sf_entry));
      }
    }
  }
  return {};
}

}  // namespace

std::vector<JarSigner> ReadJarSigners(const ZipArchive& zip) {
  std::vector<JarSigner> out;
  for (const Signer& s : FindSigners(zip)) {
    const ZipEntry* e = zip.Find(s.block_entry);
    auto bytes = zip.Read(*e);
    if (!bytes) continue;
    auto p7 = ParseSignedData(*bytes);
    if (!p7) continue;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7->get());
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0) continue;
    X509* cert = SignerCertificate(p7->get(), sk_PKCS7_SIGNER_INFO_value(infos, 0));
    if (cert == nullptr) continue;
    out.push_back({s.name, Chain(p7->get(), cert, *bytes)});
  }
  return out;
}

Result<std::vector<JarSigner>> VerifyJarSignature(const ZipArchive& zip, int min_sdk, int max_sdk,
                                                  const std::set<int>& found) {
  std::set<std::string_view> names;
  for (const ZipEntry& e : zip.entries()) {
    if (!names.insert(e.name).second) {
      return std::unexpected(Errorf("duplicate entry in the APK: {}", e.name));
    }
  }
  const ZipEntry* manifest_entry = zip.Find(kManifestName);
  if (manifest_entry == nullptr) return Fail("JAR signature: no META-INF/MANIFEST.MF found");
  auto manifest_bytes = zip.Read(*manifest_entry);
  if (!manifest_bytes)
    return std::unexpected(support::Wrapf(
        manifest_bytes.error(), "failed to read META-INF/MANIFEST.MF: {}", manifest_bytes.error()));
  JarManifest manifest = ParseJarManifest(*manifest_bytes);
  std::map<std::string, const JarSection*> by_name;
  for (size_t i = 0; i < manifest.sections.size(); ++i) {
    auto name = manifest.sections[i].Name();
    if (!name) return std::unexpected(Errorf("manifest section #{} has no name", i + 1));
    if (!by_name.emplace(*name, &manifest.sections[i]).second) {
      return std::unexpected(Errorf("duplicate manifest section for {}", *name));
    }
    if (!names.contains(*name)) {
      return std::unexpected(
          Errorf("JAR manifest references an entry which is not there: {}", *name));
    }
  }

  std::vector<Signer> signers = FindSigners(zip);
  if (signers.empty()) return Fail("no JAR signatures");
  std::map<std::string, std::string> sf_bytes;
  for (Signer& s : signers) {
    auto block = zip.Read(*zip.Find(s.block_entry));
    if (!block)
      return std::unexpected(Errorf("failed to read {}: {}", s.block_entry, block.error()));
    auto sf = zip.Read(*zip.Find(s.sf_entry));
    if (!sf) return std::unexpected(Errorf("failed to read {}: {}", s.sf_entry, sf.error()));
    auto p7 = ParseSignedData(*block);
    if (!p7)
      return std::unexpected(
          Errorf("failed to parse JAR signature {}: {}", s.block_entry, p7.error()));
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7->get());
    int count = infos ? sk_PKCS7_SIGNER_INFO_num(infos) : 0;
    if (count == 0)
      return std::unexpected(Errorf("JAR signature {} has no signers", s.block_entry));
    // Before API 24 the platform tries only the first SignerInfo.
    if (min_sdk < kApiN) count = 1;
    X509* verified = nullptr;
    for (int i = 0; i < count && verified == nullptr; ++i) {
      auto cert = VerifySignerInfo(p7->get(), sk_PKCS7_SIGNER_INFO_value(infos, i), *sf,
                                   s.block_entry, min_sdk, max_sdk);
      if (!cert)
        return std::unexpected(Errorf("JAR signature {}: {}", s.block_entry, cert.error()));
      verified = *cert;
    }
    if (verified == nullptr) {
      return std::unexpected(
          Errorf("JAR signature {} did not verify against {}", s.block_entry, s.sf_entry));
    }
    s.chain = Chain(p7->get(), verified, *block);
    sf_bytes[s.name] = std::move(*sf);
  }

  std::vector<Signer*> remaining;
  for (Signer& s : signers) {
    auto st = VerifySfAgainstManifest(s, sf_bytes[s.name], *manifest_bytes, manifest, by_name,
                                      min_sdk, max_sdk, found);
    if (!st) return std::unexpected(st.error());
    if (!s.ignored) remaining.push_back(&s);
  }
  if (remaining.empty()) return Fail("no JAR signatures");

  // Every entry must be signed by the same set of signers, and its bytes must
  // match the manifest. Entries are read in file order for locality.
  std::vector<const ZipEntry*> by_offset;
  for (const ZipEntry& e : zip.entries()) by_offset.push_back(&e);
  std::stable_sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) {
    return a->local_header_offset < b->local_header_offset;
  });
  // Checks that need no entry data run first, in file order, and stop at the
  // first problem; the digests of the entries before it are then computed in
  // parallel and compared in file order, so the first error is the one a
  // sequential walk would meet.
  struct Job {
    const ZipEntry* entry;
    std::vector<NamedDigest> expected;
    std::vector<std::string> actual;
    std::optional<support::Error> error;
  };
  std::vector<Job> jobs;
  std::optional<support::Error> stop;
  std::optional<std::vector<Signer*>> first_signers;
  std::string first_name;
  size_t work_bytes = 0;
  for (const ZipEntry* e : by_offset) {
    if (!DigestNeededInManifest(e->name)) continue;
    std::string name(e->name);
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      stop = Errorf("no digest for {} in META-INF/MANIFEST.MF", name);
      break;
    }
    std::vector<Signer*> entry_signers;
    for (Signer* s : remaining) {
      if (s->sf_entry_names.contains(name)) entry_signers.push_back(s);
    }
    if (entry_signers.empty()) {
      stop = Errorf("entry not signed: {}", name);
      break;
    }
    if (!first_signers) {
      first_signers = entry_signers;
      first_name = name;
    } else if (entry_signers != *first_signers) {
      stop =
          Errorf("entries {} and {} are signed with different sets of signers", first_name, name);
      break;
    }
    auto digests = DigestsToVerify(*it->second, "-Digest", min_sdk, max_sdk);
    if (!digests) {
      stop = digests.error();
      break;
    }
    if (digests->empty()) {
      stop = Errorf("no digest for {} in META-INF/MANIFEST.MF", name);
      break;
    }
    jobs.push_back({e, std::move(*digests), {}, std::nullopt});
    work_bytes += e->uncompressed_size;
  }
  ParallelFor(jobs.size(), work_bytes, [&](size_t i) {
    Job& job = jobs[i];
    std::vector<EVP_MD_CTX*> ctxs;
    for (const NamedDigest& d : job.expected) {
      ctxs.push_back(EVP_MD_CTX_new());
      EVP_DigestInit_ex(ctxs.back(), MdByJcaName(d.algorithm), nullptr);
    }
    auto st = zip.Stream(*job.entry, [&](std::string_view piece) {
      for (EVP_MD_CTX* c : ctxs) EVP_DigestUpdate(c, piece.data(), piece.size());
    });
    for (EVP_MD_CTX* c : ctxs) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(c, out, &len);
      job.actual.emplace_back(reinterpret_cast<char*>(out), len);
      EVP_MD_CTX_free(c);
    }
    if (!st) job.error = Errorf("malformed ZIP entry: {}: {}", job.entry->name, st.error());
  });
  for (const Job& job : jobs) {
    if (job.error) return std::unexpected(*job.error);
    for (size_t i = 0; i < job.expected.size(); ++i) {
      if (job.actual[i] != job.expected[i].digest) {
        return std::unexpected(
            Errorf("{} digest of {} does not match the digest specified in META-INF/MANIFEST.MF",
                   job.expected[i].algorithm, job.entry->name));
      }
    }
  }
  if (stop) return std::unexpected(*stop);
  if (!first_signers) return Fail("no JAR entries covered by JAR signatures");
  std::vector<JarSigner> out;
  for (Signer* s : *first_signers) out.push_back({s->name, s->chain});
  return out;
}

}  // namespace tarnwick::apk
