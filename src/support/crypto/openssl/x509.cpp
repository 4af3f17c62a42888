// Public keys, certificates and PKCS #7 SignedData on OpenSSL 3's libcrypto.
#include "support/crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/crypto/openssl/openssl_common.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {
namespace {

std::string OidText(const ASN1_OBJECT* obj) {
  if (obj == nullptr) return {};
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return buf;
}

std::string StringBytes(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

bool IsTextString(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
      return true;
  }
  return false;
}

std::vector<NameAttribute> NameAttributes(const X509_NAME* name) {
  std::vector<NameAttribute> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    NameAttribute a{OidText(X509_NAME_ENTRY_get_object(e)), std::nullopt};
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    unsigned char* utf8 = nullptr;
    int len = IsTextString(ASN1_STRING_type(v)) ? ASN1_STRING_to_UTF8(&utf8, v) : -1;
    if (len >= 0) {
      a.text.emplace(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
    out.push_back(std::move(a));
  }
  return out;
}

Asn1Time TimeOf(const ASN1_TIME* t) {
  if (t == nullptr) return {};
  return {ASN1_STRING_type(t) == V_ASN1_UTCTIME, StringBytes(t)};
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

}  // namespace

struct PublicKey::State {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

PublicKey::PublicKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

Result<PublicKey> PublicKey::Parse(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Fail(OpensslErrorText());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("trailing data");
  }
  return PublicKey(std::make_unique<State>(State{std::move(key)}));
}

KeyType PublicKey::type() const {
  switch (EVP_PKEY_get_base_id(state_->key.get())) {
    case EVP_PKEY_RSA:
      return KeyType::kRsa;
    case EVP_PKEY_EC:
      return KeyType::kEc;
    case EVP_PKEY_DSA:
      return KeyType::kDsa;
  }
  return KeyType::kOther;
}

std::string PublicKey::CanonicalDer() const {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(state_->key.get(), &der);
  std::string out;
  if (len > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<bool> PublicKey::Verify(DigestAlgorithm digest, Padding padding, int salt_bytes,
                               std::string_view data, std::string_view signature) const {
  const EVP_MD* md = OpensslDigest(digest);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, state_->key.get()) != 1) {
    return Fail("failed to initialise signature check: " + OpensslErrorText());
  }
  if (padding == Padding::kPkcs1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Fail("failed to set PKCS #1 padding: " + OpensslErrorText());
  }
  if (padding == Padding::kPss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                                   EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
                                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_bytes) != 1)) {
    return Fail("failed to set PSS parameters: " + OpensslErrorText());
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  ERR_clear_error();
  return rc == 1;
}

struct Certificate::State {
  std::unique_ptr<X509, X509Free> x509;
};

Certificate::Certificate(std::unique_ptr<State> state) : state_(std::move(state)) {}
Certificate::~Certificate() = default;
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;

Result<Certificate> Certificate::Parse(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(OpensslErrorText());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("trailing data");
  }
  return Certificate(std::make_unique<State>(State{std::move(cert)}));
}

std::string Certificate::Der() const {
  unsigned char* out = nullptr;
  int len = i2d_X509(state_->x509.get(), &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

Asn1Time Certificate::NotBefore() const {
  return TimeOf(X509_get0_notBefore(state_->x509.get()));
}

Asn1Time Certificate::NotAfter() const {
  return TimeOf(X509_get0_notAfter(state_->x509.get()));
}

std::vector<NameAttribute> Certificate::Issuer() const {
  return NameAttributes(X509_get_issuer_name(state_->x509.get()));
}

std::vector<NameAttribute> Certificate::Subject() const {
  return NameAttributes(X509_get_subject_name(state_->x509.get()));
}

std::string Certificate::SignatureAlgorithmOid() const {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, state_->x509.get());
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  return OidText(oid);
}

std::string Certificate::SignatureAlgorithmParameters() const {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, state_->x509.get());
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return {};
  return StringBytes(static_cast<const ASN1_STRING*>(pval));
}

Result<std::string> Certificate::SerialDecimal() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(state_->x509.get()), nullptr);
  if (bn == nullptr) return Fail("serial number unreadable");
  char* dec = BN_bn2dec(bn);
  BN_free(bn);
  if (dec == nullptr) return Fail("serial number unreadable");
  std::string out = dec;
  OPENSSL_free(dec);
  return out;
}

std::string Certificate::PublicKeyInfoDer() const {
  unsigned char* out = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(state_->x509.get()), &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::optional<PublicKey> Certificate::Key() const {
  EVP_PKEY* key = X509_get0_pubkey(state_->x509.get());
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return std::nullopt;
  return PublicKey(std::make_unique<PublicKey::State>(
      PublicKey::State{std::unique_ptr<EVP_PKEY, PkeyFree>(key)}));
}

bool Certificate::HasUnknownCriticalExtension() const {
  return (X509_get_extension_flags(state_->x509.get()) & EXFLAG_CRITICAL) != 0;
}

bool Certificate::KeyUsageExcludesSignatures() const {
  uint32_t usage = X509_get_key_usage(state_->x509.get());
  return usage != UINT32_MAX && !(usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
}

struct SignedData::State {
  std::unique_ptr<PKCS7, Pkcs7Free> p7;
  std::vector<Certificate> certificates;
  std::vector<SignerInfo> signers;
  std::string content_type;
};

SignedData::SignedData(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignedData::~SignedData() = default;
SignedData::SignedData(SignedData&&) noexcept = default;
SignedData& SignedData::operator=(SignedData&&) noexcept = default;

const std::vector<Certificate>& SignedData::certificates() const {
  return state_->certificates;
}
const std::vector<SignerInfo>& SignedData::signers() const {
  return state_->signers;
}
const std::string& SignedData::content_type() const {
  return state_->content_type;
}

namespace {

SignerInfo DescribeSigner(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  SignerInfo out;
  out.digest_oid = OidText(si->digest_alg ? si->digest_alg->algorithm : nullptr);
  out.signature_oid = OidText(si->digest_enc_alg ? si->digest_enc_alg->algorithm : nullptr);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  if (certs != nullptr && si->issuer_and_serial != nullptr) {
    X509* cert = X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                                si->issuer_and_serial->serial);
    for (int i = 0; cert != nullptr && i < sk_X509_num(certs); ++i) {
      if (sk_X509_value(certs, i) == cert) {
        out.certificate = static_cast<size_t>(i);
        break;
      }
    }
  }
  if (si->enc_digest != nullptr) out.signature = StringBytes(si->enc_digest);
  out.has_signed_attributes = si->auth_attr != nullptr && sk_X509_ATTRIBUTE_num(si->auth_attr) > 0;
  if (!out.has_signed_attributes) return out;
  if (ASN1_TYPE* ct = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
      ct != nullptr && ct->type == V_ASN1_OBJECT) {
    out.content_type_attribute = OidText(ct->value.object);
  }
  if (ASN1_TYPE* md = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
      md != nullptr && md->type == V_ASN1_OCTET_STRING) {
    out.message_digest_attribute = StringBytes(md->value.octet_string);
  }
  // The signature covers the attributes re-tagged as a SET, in their order.
  unsigned char* der = nullptr;
  int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                          ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (len > 0)
    out.signed_attributes_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<SignedData> SignedData::Parse(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7) return Fail(OpensslErrorText());
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
    return std::unexpected(Error("not a PKCS #7 SignedData", ErrorKind::kCorrupt));
  }
  auto state = std::make_unique<State>();
  PKCS7* raw = p7.get();
  if (STACK_OF(X509)* certs = raw->d.sign->cert) {
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      X509* x = sk_X509_value(certs, i);
      X509_up_ref(x);
      state->certificates.push_back(Certificate(std::make_unique<Certificate::State>(
          Certificate::State{std::unique_ptr<X509, X509Free>(x)})));
    }
  }
  if (STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(raw)) {
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
      state->signers.push_back(DescribeSigner(raw, sk_PKCS7_SIGNER_INFO_value(infos, i)));
    }
  }
  if (raw->d.sign->contents != nullptr) state->content_type = OidText(raw->d.sign->contents->type);
  state->p7 = std::move(p7);
  return SignedData(std::move(state));
}

namespace {

AlgorithmIdentifier Identifier(const X509_ALGOR* a) {
  return {OidText(a->algorithm), a->parameter == nullptr || a->parameter->type == V_ASN1_NULL};
}

}  // namespace

std::optional<PssParameters> ParsePssParameters(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  RSA_PSS_PARAMS* pss = d2i_RSA_PSS_PARAMS(nullptr, &p, static_cast<long>(der.size()));
  if (pss == nullptr) return std::nullopt;
  PssParameters out;
  if (pss->hashAlgorithm != nullptr) out.hash = Identifier(pss->hashAlgorithm);
  if (pss->maskGenAlgorithm != nullptr) {
    out.mask_generation = Identifier(pss->maskGenAlgorithm);
    const ASN1_TYPE* mp = pss->maskGenAlgorithm->parameter;
    if (mp != nullptr && mp->type == V_ASN1_SEQUENCE) {
      const unsigned char* q = mp->value.sequence->data;
      if (X509_ALGOR* h = d2i_X509_ALGOR(nullptr, &q, mp->value.sequence->length)) {
        out.mask_generation_hash = Identifier(h);
        X509_ALGOR_free(h);
      }
    }
  }
  if (pss->saltLength != nullptr) out.salt_length = ASN1_INTEGER_get(pss->saltLength);
  if (pss->trailerField != nullptr) out.trailer_field = ASN1_INTEGER_get(pss->trailerField);
  RSA_PSS_PARAMS_free(pss);
  return out;
}

std::string AlgorithmShortName(std::string_view oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(std::string(oid).c_str(), 1);
  int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
  ASN1_OBJECT_free(obj);
  const char* sn = OBJ_nid2sn(nid);
  return sn != nullptr ? sn : "UNDEF";
}

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
