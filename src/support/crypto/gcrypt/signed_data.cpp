// PKCS #7 SignedData, PSS parameters and algorithm names for the libgcrypt
// backend, read from the DER as stated (der.h): signed attributes in their
// order, each signer with its algorithms and signature.
#include "support/crypto/x509.h"

#include <ksba.h>

#include <algorithm>

#include "support/crypto/gcrypt/certificate_state.h"
#include "support/crypto/gcrypt/der.h"
#include "support/crypto/gcrypt/gcrypt_common.h"

namespace support::crypto {
// Takes a PKCS #7 SignedData apart into certificates and signers, reads PSS parameters and maps
// algorithm OIDs to short names. SignedData::Parse goes through the structure once, in the order
// it is encoded; certificates come before signers, so each signer can be matched to a certificate
// already in State. Nothing here checks a signature: a SignerInfo carries the OIDs, the signature
// and the attribute bytes that a caller needs for that. Structural faults end the parse, while an
// algorithm OID that cannot be read is left as an empty string.
inline namespace TARNWICK_CRYPTO_NS {
// A signer refers to its certificate by position in `certificates`, so the order of that vector
// must not change once signers have been read.
struct SignedData::State {
  std::vector<Certificate> certificates;
  std::vector<SignerInfo> signers;
  std::string content_type;
};

// Defined here, where State is a complete type, since destroying or replacing the state needs it.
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

// Reads just the leading OID and ignores what follows. That lets Parse use it for the encapsulated
// content info too, which also starts with an OID.
std::optional<std::string> AlgorithmOid(std::string_view alg_contents) {
  der::Reader r(alg_contents);
  auto oid = r.Next(der::kOid);
  if (!oid) return std::nullopt;
  return der::OidText(oid->contents);
}

// The first value of the signed attribute `oid`, when its tag is `tag`: as
// dotted text for an OID, else its contents.
std::optional<std::string> Attribute(std::string_view attrs, std::string_view oid,
                                     std::uint8_t tag) {
  der::Reader r(attrs);
  while (!r.empty()) {
    auto attr = r.Next(der::kSequence);
    if (!attr) return std::nullopt;
    der::Reader f(attr->contents);
    auto type = f.Next(der::kOid);
    auto values = type ? f.Next(der::kSet) : std::nullopt;
    // A type OID that cannot be decoded compares unequal to `oid`, so the search goes on to the
    // next attribute.
    if (!values || der::OidText(type->contents) != oid) continue;
    der::Reader vr(values->contents);
    auto v = vr.Next();
    // The first attribute with a matching type settles the result. If its first value is missing
    // or has another tag, later attributes are not tried.
    if (!v || v->tag != tag) return std::nullopt;
    if (tag == der::kOid) return der::OidText(v->contents);
    return std::string(v->contents);
  }
  return std::nullopt;
}

}  // namespace

Result<SignedData> SignedData::Parse(std::string_view input) {
  auto bad = [] { return Fail("malformed PKCS #7 SignedData"); };
  der::Reader top(input);
  auto ci = top.Next(der::kSequence);
  if (!ci) return bad();
  der::Reader cr(ci->contents);
  auto type = cr.Next(der::kOid);
  if (!type) return bad();
  // Read now but tested only after the type, so that a message of another type is reported as not
  // being SignedData even when this element is missing.
  auto wrapped = cr.Next(0xa0);
  if (der::OidText(type->contents) != "1.2.840.113549.1.7.2") {
    return std::unexpected(Error("not a PKCS #7 SignedData", ErrorKind::kCorrupt));
  }
  if (!wrapped || !cr.empty()) return bad();
  der::Reader w(wrapped->contents);
  auto sd = w.Next(der::kSequence);
  if (!sd || !w.empty()) return bad();
  der::Reader s(sd->contents);
  auto version = s.Next(der::kInteger);
  auto digests = version ? s.Next(der::kSet) : std::nullopt;
  auto content = digests ? s.Next(der::kSequence) : std::nullopt;
  // The version and the set of digest algorithms must be present, but their values are not used.
  if (!content) return bad();
  auto state = std::make_unique<State>();
  // The OID names the type of the signed content; the content itself is not read here.
  if (auto ct = AlgorithmOid(content->contents)) state->content_type = *ct;
  // PeekTag gives nothing at the end of the input, and that compares unequal to a tag, so an
  // absent optional field needs no test of its own.
  if (s.PeekTag() == 0xa0) {
    auto certs = s.Next();
    if (!certs) return bad();
    der::Reader c(certs->contents);
    while (!c.empty()) {
      auto one = c.Next();
      if (!one) return bad();
      // Certificate::Parse expects a complete element, so it gets the tag and length along with
      // the contents. One certificate that fails to parse fails the whole message.
      auto parsed = Certificate::Parse(one->whole);
      if (!parsed) return std::unexpected(parsed.error());
      state->certificates.push_back(std::move(*parsed));
    }
  }
  // The element tagged 0xa1 holds revocation lists. It is stepped over so that the signer set
  // comes next.
  if (s.PeekTag() == 0xa1 && !s.Next()) return bad();
  auto infos = s.Next(der::kSet);
  if (!infos || !s.empty()) return bad();
  der::Reader ir(infos->contents);
  while (!ir.empty()) {
    auto info = ir.Next(der::kSequence);
    if (!info) return bad();
    der::Reader f(info->contents);
    auto v = f.Next(der::kInteger);
    auto ias = v ? f.Next(der::kSequence) : std::nullopt;
    auto dalg = ias ? f.Next(der::kSequence) : std::nullopt;
    if (!dalg) return bad();
    std::optional<der::Element> attrs;
    // If this element is malformed nothing is consumed, so the SEQUENCE read that follows meets
    // the same tag and the parse fails there.
    if (f.PeekTag() == 0xa0) attrs = f.Next();
    auto salg = f.Next(der::kSequence);
    auto sig = salg ? f.Next(der::kOctetString) : std::nullopt;
    if (!sig) return bad();
    // These are the unsigned attributes, checked only for being a well-formed element.
    if (f.PeekTag() == 0xa1 && !f.Next()) return bad();
    if (!f.empty()) return bad();
    SignerInfo out;
    out.digest_oid = AlgorithmOid(dalg->contents).value_or("");
    out.signature_oid = AlgorithmOid(salg->contents).value_or("");
    out.signature = std::string(sig->contents);
    der::Reader ia(ias->contents);
    auto issuer = ia.Next(der::kSequence);
    auto serial = issuer ? ia.Next(der::kInteger) : std::nullopt;
    // The first certificate whose issuer and serial number equal the signer's byte for byte is
    // taken. The same name written with another string type does not match. Without a match, or
    // when the signer gives no issuer and serial, `certificate` is left unset.
    for (size_t i = 0; serial && i < state->certificates.size(); ++i) {
      const Certificate::State& cert = *state->certificates[i].state_;
      if (cert.issuer_der == issuer->whole && cert.serial == serial->contents) {
        out.certificate = i;
        break;
      }
    }
    // An empty attribute list is treated like an absent one. For a list that is present, only the
    // outer tag changes in the bytes kept: a0 02 30 00 becomes 31 02 30 00.
    if (attrs && !attrs->contents.empty()) {
      out.has_signed_attributes = true;
      out.content_type_attribute = Attribute(attrs->contents, "1.2.840.113549.1.9.3", der::kOid);
      out.message_digest_attribute =
          Attribute(attrs->contents, "1.2.840.113549.1.9.4", der::kOctetString);
      // The signature covers the attributes re-tagged as a SET, in their order.
      out.signed_attributes_der = der::Encode(der::kSet, attrs->contents);
    }
    state->signers.push_back(std::move(out));
  }
  return SignedData(std::move(state));
}

std::optional<PssParameters> ParsePssParameters(std::string_view input) {
  der::Reader top(input);
  auto seq = top.Next(der::kSequence);
  if (!seq || !top.empty()) return std::nullopt;
  auto identifier = [](std::string_view contents) -> std::optional<AlgorithmIdentifier> {
    der::Reader r(contents);
    auto oid = r.Next(der::kOid);
    auto text = oid ? der::OidText(oid->contents) : std::nullopt;
    if (!text) return std::nullopt;
    // Absent parameters count as true; when an element is present, the flag holds only if it is
    // NULL.
    AlgorithmIdentifier out{*text, true};
    if (!r.empty()) {
      auto p = r.Next();
      if (!p || !r.empty()) return std::nullopt;
      out.parameters_absent_or_null = p->tag == der::kNull;
    }
    return out;
  };
  PssParameters out;
  der::Reader r(seq->contents);
  // The lowest tag still allowed. After 0xa2 it is 0xa3, so a second 0xa2 or a late 0xa1 is
  // refused; after 0xa3 nothing more can follow. Skipped fields keep the values PssParameters
  // starts with.
  std::uint8_t next = 0xa0;
  while (!r.empty()) {
    auto field = r.Next();
    if (!field || field->tag < next || field->tag > 0xa3) return std::nullopt;
    next = static_cast<std::uint8_t>(field->tag + 1);
    der::Reader inner(field->contents);
    if (field->tag <= 0xa1) {
      auto alg = inner.Next(der::kSequence);
      if (!alg || !inner.empty()) return std::nullopt;
      auto id = identifier(alg->contents);
      if (!id) return std::nullopt;
      if (field->tag == 0xa0) {
        out.hash = *id;
      } else {
        out.mask_generation = *id;
        // A second reader over the same contents steps past the OID to the parameters, which for a
        // mask generation function name its hash. `identifier` has already shown that the OID is
        // there.
        der::Reader ar(alg->contents);
        ar.Next();
        if (ar.PeekTag() == der::kSequence) {
          auto h = ar.Next();
          if (auto hid = h ? identifier(h->contents) : std::nullopt)
            out.mask_generation_hash = *hid;
        }
      }
    } else {
      auto n = inner.Next(der::kInteger);
      // IntegerLong gives -1 for a number too large for a long, so an oversized salt length
      // arrives as -1 and does not fail here.
      if (!n || !inner.empty() || !der::MinimalInteger(n->contents)) return std::nullopt;
      (field->tag == 0xa2 ? out.salt_length : out.trailer_field) = der::IntegerLong(n->contents);
    }
  }
  return out;
}

std::string AlgorithmShortName(std::string_view oid) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"1.2.840.113549.2.2", "MD2"},
      {"1.2.840.113549.2.4", "MD4"},
      {"1.2.840.113549.2.5", "MD5"},
      {"1.3.14.3.2.26", "SHA1"},
      {"2.16.840.1.101.3.4.2.4", "SHA224"},
      {"2.16.840.1.101.3.4.2.1", "SHA256"},
      {"2.16.840.1.101.3.4.2.2", "SHA384"},
      {"2.16.840.1.101.3.4.2.3", "SHA512"},
      {"2.16.840.1.101.3.4.2.5", "SHA512-224"},
      {"2.16.840.1.101.3.4.2.6", "SHA512-256"},
      {"2.16.840.1.101.3.4.2.7", "SHA3-224"},
      {"2.16.840.1.101.3.4.2.8", "SHA3-256"},
      {"2.16.840.1.101.3.4.2.9", "SHA3-384"},
      {"2.16.840.1.101.3.4.2.10", "SHA3-512"},
      {"2.16.840.1.101.3.4.2.11", "SHAKE128"},
      {"2.16.840.1.101.3.4.2.12", "SHAKE256"},
      {"1.3.36.3.2.1", "RIPEMD160"},
      {"1.2.156.10197.1.401", "SM3"},
      {"1.0.10118.3.0.55", "whirlpool"},
      {"1.2.840.113549.1.1.1", "rsaEncryption"},
      {"1.2.840.113549.1.1.2", "RSA-MD2"},
      {"1.2.840.113549.1.1.3", "RSA-MD4"},
      {"1.2.840.113549.1.1.4", "RSA-MD5"},
      {"1.2.840.113549.1.1.5", "RSA-SHA1"},
      {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
      {"1.2.840.113549.1.1.11", "RSA-SHA256"},
      {"1.2.840.113549.1.1.12", "RSA-SHA384"},
      {"1.2.840.113549.1.1.13", "RSA-SHA512"},
      {"1.2.840.113549.1.1.14", "RSA-SHA224"},
      {"1.2.840.113549.1.1.15", "RSA-SHA512/224"},
      {"1.2.840.113549.1.1.16", "RSA-SHA512/256"},
      {"1.3.14.3.2.29", "RSA-SHA1-2"},
      {"1.2.840.10045.2.1", "id-ecPublicKey"},
      {"1.2.840.10045.4.1", "ecdsa-with-SHA1"},
      {"1.2.840.10045.4.3.1", "ecdsa-with-SHA224"},
      {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},
      {"1.2.840.10045.4.3.3", "ecdsa-with-SHA384"},
      {"1.2.840.10045.4.3.4", "ecdsa-with-SHA512"},
      {"1.2.840.10040.4.1", "DSA"},
      {"1.2.840.10040.4.3", "DSA-SHA1"},
      {"1.3.14.3.2.12", "DSA-old"},
      {"1.3.14.3.2.27", "DSA-SHA1-old"},
      {"1.3.14.3.2.13", "DSA-SHA"},
      {"2.16.840.1.101.3.4.3.1", "dsa_with_SHA224"},
      {"2.16.840.1.101.3.4.3.2", "dsa_with_SHA256"},
      {"2.16.840.1.101.3.4.3.3", "id-dsa-with-sha384"},
      {"2.16.840.1.101.3.4.3.4", "id-dsa-with-sha512"},
      {"1.3.101.110", "X25519"},
      {"1.3.101.111", "X448"},
      {"1.3.101.112", "ED25519"},
      {"1.3.101.113", "ED448"},
      {"1.2.840.113549.1.7.1", "pkcs7-data"},
      {"1.2.840.113549.1.7.2", "pkcs7-signedData"},
      {"1.3.14.3.2.3", "RSA-NP-MD5"},
      {"1.3.14.3.2.15", "RSA-SHA"},
      {"1.3.14.3.2.18", "SHA"},
      {"1.3.14.3.2.11", "rsaSignature"},
      {"1.2.840.10046.2.1", "dhpublicnumber"},
      {"1.2.643.2.2.9", "md_gost94"},
      {"1.2.643.7.1.1.2.2", "md_gost12_256"},
      {"1.2.643.7.1.1.2.3", "md_gost12_512"},
      {"1.2.156.10197.1.501", "SM2-SM3"},
      {"2.5.8.1.1", "RSA"},
  };
  // A linear search for the exact dotted text. An OID that is not listed gives "UNDEF", so callers
  // get a printable name in either case.
  for (auto [o, name] : kNames) {
    if (o == oid) return std::string(name);
  }
  return "UNDEF";
}
}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
