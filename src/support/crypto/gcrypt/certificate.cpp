// Certificates for the libgcrypt backend. libksba must accept every
// certificate; the fields themselves are read from the DER as stated
// (der.h), since libksba does not hand them out in that form (name
// attributes with their string types, validity times as written, algorithm
// parameters, the key info's bytes).
#include "support/crypto/x509.h"

#include <ksba.h>

#include <algorithm>

#include "support/crypto/gcrypt/certificate_state.h"
#include "support/crypto/gcrypt/der.h"
#include "support/crypto/gcrypt/gcrypt_common.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {
namespace {

// These are ASN.1 universal tags. TextOf asks here first, so a value of a type not listed gives an
// attribute without text rather than a malformed name.
bool IsTextString(std::uint8_t tag) {
  switch (tag) {
    case 0x0c:  // UTF8String
    case 0x12:  // NumericString
    case 0x13:  // PrintableString
    case 0x14:  // T61String
    case 0x16:  // IA5String
    case 0x1a:  // VisibleString
    case 0x1c:  // UniversalString
    case 0x1e:  // BMPString
      return true;
  }
  return false;
}

// U+10FFFF is the last code point, and D800 to DFFF are surrogates, which stand for no character
// alone. A BMPString that holds surrogate pairs therefore has no text.
bool ValidCodePoint(std::uint32_t c) {
  return c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
}

// The caller must have a valid code point, as nothing is checked here. The lead byte carries the
// length and the top bits, and each later byte six bits more: U+20AC is written as E2 82 AC.
void PutUtf8(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Whether `s` is UTF-8 of valid code points in shortest form.
bool ValidUtf8(std::string_view s) {
  // The smallest code point that needs n bytes, indexed by n. It catches overlong forms: C0 80
  // decodes to 0, which is below 0x80, and is refused.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    // The lead byte's high bits give the sequence length. A stray continuation byte (80 to BF) or
    // anything from F8 up gives 0 and fails.
    const size_t n = b < 0x80             ? 1
                     : (b & 0xe0) == 0xc0 ? 2
                     : (b & 0xf0) == 0xe0 ? 3
                     : (b & 0xf8) == 0xf0 ? 4
                                          : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Strips the length marker from the lead byte: for n = 3 the mask is 0x7f >> 3 = 0x0f, so E2
    // leaves 2.
    std::uint32_t c = n == 1 ? b : b & (0x7fu >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<std::uint8_t>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return false;
      c = c << 6 | (cb & 0x3f);
    }
    if (c < kMin[n] || !ValidCodePoint(c)) return false;
    i += n;
  }
  return true;
}

// A name attribute's value as UTF-8: UTF8String checked, the one-byte
// types as Latin-1, BMPString and UniversalString from UCS-2 and UCS-4.
std::optional<std::string> TextOf(const der::Element& v) {
  if (!IsTextString(v.tag)) return std::nullopt;
  std::string_view s = v.contents;
  std::string out;
  switch (v.tag) {
    case 0x0c:
      if (!ValidUtf8(s)) return std::nullopt;
      return std::string(s);
    case 0x1e:
      // Each character is two bytes, high byte first, so an odd length cannot be whole. The bytes
      // 20 AC give U+20AC.
      if (s.size() % 2 != 0) return std::nullopt;
      for (size_t i = 0; i < s.size(); i += 2) {
        const std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i]) << 8) |
                                static_cast<std::uint8_t>(s[i + 1]);
        if (!ValidCodePoint(c)) return std::nullopt;
        PutUtf8(c, out);
      }
      return out;
    case 0x1c:
      if (s.size() % 4 != 0) return std::nullopt;
      for (size_t i = 0; i < s.size(); i += 4) {
        std::uint32_t c = 0;
        for (size_t k = 0; k < 4; ++k) c = c << 8 | static_cast<std::uint8_t>(s[i + k]);
        if (!ValidCodePoint(c)) return std::nullopt;
        PutUtf8(c, out);
      }
      return out;
    default:
      // A Latin-1 byte equals its code point, so E9 becomes U+00E9. The cast to an unsigned byte
      // matters: a negative char would otherwise widen to a huge value.
      for (char ch : s) PutUtf8(static_cast<std::uint8_t>(ch), out);
      return out;
  }
}

// Walks a Name, a SEQUENCE of SETs that hold type and value pairs, and flattens it into one list
// in the order read. A value without text keeps its place with an empty optional, while broken
// structure fails the whole name. Empty contents give an empty list.
std::optional<std::vector<NameAttribute>> ReadName(std::string_view contents) {
  std::vector<NameAttribute> out;
  der::Reader rdns(contents);
  while (!rdns.empty()) {
    auto set = rdns.Next(der::kSet);
    if (!set) return std::nullopt;
    der::Reader atvs(set->contents);
    while (!atvs.empty()) {
      auto atv = atvs.Next(der::kSequence);
      if (!atv) return std::nullopt;
      der::Reader fields(atv->contents);
      auto oid = fields.Next(der::kOid);
      // Each step runs only when the OID was read, so the one test below covers them all; it also
      // refuses anything that follows the value.
      auto value = oid ? fields.Next() : std::nullopt;
      auto text = oid ? der::OidText(oid->contents) : std::nullopt;
      if (!value || !text || !fields.empty()) return std::nullopt;
      out.push_back({*text, TextOf(*value)});
    }
  }
  return out;
}

// The extensions a certificate may mark critical and still be used.
bool KnownExtension(std::string_view oid) {
  static constexpr std::string_view kKnown[] = {
      "2.16.840.1.113730.1.1",
      "2.5.29.15",
      "2.5.29.17",
      "2.5.29.19",
      "2.5.29.32",
      "2.5.29.37",
      "2.5.29.36",
      "1.3.6.1.5.5.7.1.14",
      "2.5.29.30",
      "2.5.29.33",
      "2.5.29.54",
      "1.3.6.1.5.5.7.1.7",
      "1.3.6.1.5.5.7.1.8",
  };
  return std::find(std::begin(kKnown), std::end(kKnown), oid) != std::end(kKnown);
}

// Lets a unique_ptr release the libksba object on every way out of Parse.
struct KsbaCertFree {
  void operator()(ksba_cert_t c) const { ksba_cert_release(c); }
};

// Tag 0x17 is UTCTime and 0x18 GeneralizedTime; the flag in the result is true for UTCTime, whose
// year has two digits. The text is copied as it stands, without checking its format.
std::optional<Asn1Time> ReadTime(der::Reader& r) {
  auto t = r.Next();
  if (!t || (t->tag != 0x17 && t->tag != 0x18)) return std::nullopt;
  return Asn1Time{t->tag == 0x17, std::string(t->contents)};
}

}  // namespace

// These members are defined here because destroying or replacing the unique_ptr needs the complete
// State.
Certificate::Certificate(std::unique_ptr<State> state) : state_(std::move(state)) {}
Certificate::~Certificate() = default;
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;

namespace {

// Reads the extensions into `state`; false when malformed.
bool ReadExtensions(std::string_view explicit_contents, Certificate::State& state) {
  // The [3] wrapper must hold exactly one SEQUENCE, the list of extensions.
  der::Reader outer(explicit_contents);
  auto list = outer.Next(der::kSequence);
  if (!list || !outer.empty()) return false;
  der::Reader exts(list->contents);
  while (!exts.empty()) {
    auto ext = exts.Next(der::kSequence);
    if (!ext) return false;
    der::Reader f(ext->contents);
    auto oid_el = f.Next(der::kOid);
    auto oid = oid_el ? der::OidText(oid_el->contents) : std::nullopt;
    if (!oid) return false;
    // The critical flag is optional and defaults to false, so a BOOLEAN is read only when it comes
    // next.
    bool critical = false;
    if (f.PeekTag() == der::kBoolean) {
      auto b = f.Next();
      if (!b || b->contents.size() != 1) return false;
      critical = b->contents[0] != '\0';
    }
    auto value = f.Next(der::kOctetString);
    if (!value || !f.empty()) return false;
    // Noted rather than refused: the certificate still parses, and HasUnknownCriticalExtension
    // lets the caller decide.
    if (critical && !KnownExtension(*oid)) state.unknown_critical = true;
    if (*oid == "2.5.29.15") {
      der::Reader vr(value->contents);
      auto bits = vr.Next(der::kBitString);
      if (!bits || bits->contents.empty()) return false;
      // The first content byte of a BIT STRING counts its unused bits, so the flags start at the
      // second. 0x80 is digitalSignature and 0x40 nonRepudiation: contents 05 A0 leave 0x80 and
      // allow signatures, while 05 20 leave 0 and exclude them. A string with no flag bytes counts
      // as 0 and excludes them too.
      const std::uint8_t first =
          bits->contents.size() > 1 ? static_cast<std::uint8_t>(bits->contents[1]) : 0;
      state.excludes_signatures = (first & 0xc0) == 0;
    }
  }
  return true;
}

// Splits the certificate into body, signature algorithm and signature, then reads the body's
// fields in their fixed order, since each Next moves past what it returns. The results are copied
// into State, which therefore does not depend on `input` afterwards.
Result<std::unique_ptr<Certificate::State>> ReadCertificate(std::string_view input) {
  auto bad = [] { return Fail("malformed certificate"); };
  der::Reader top(input);
  auto cert = top.Next(der::kSequence);
  if (!cert) return bad();
  if (!top.empty()) return Fail("trailing data");
  der::Reader c(cert->contents);
  auto tbs = c.Next(der::kSequence);
  // Each read is skipped once an earlier one failed, so testing the last is enough. The same
  // chaining is used for the body's fields below.
  auto sig_alg = tbs ? c.Next(der::kSequence) : std::nullopt;
  auto sig = sig_alg ? c.Next(der::kBitString) : std::nullopt;
  if (!sig || !c.empty()) return bad();
  auto state = std::make_unique<Certificate::State>();
  state->der = std::string(input);
  der::Reader t(tbs->contents);
  // The version, tagged [0], is optional and absent from v1 certificates; when present it is
  // stepped over unread.
  if (t.PeekTag() == 0xa0 && !t.Next()) return bad();
  auto serial = t.Next(der::kInteger);
  if (!serial || !der::MinimalInteger(serial->contents)) return bad();
  state->serial = std::string(serial->contents);
  auto inner_alg = t.Next(der::kSequence);
  auto issuer = inner_alg ? t.Next(der::kSequence) : std::nullopt;
  auto validity = issuer ? t.Next(der::kSequence) : std::nullopt;
  auto subject = validity ? t.Next(der::kSequence) : std::nullopt;
  auto spki = subject ? t.Next(der::kSequence) : std::nullopt;
  if (!spki) return bad();
  // `whole` includes the tag and length, so the issuer and the key info are kept as complete DER
  // elements; the key info can go straight to PublicKey::Parse.
  state->issuer_der = std::string(issuer->whole);
  state->spki = std::string(spki->whole);
  der::Reader v(validity->contents);
  auto nb = ReadTime(v);
  auto na = nb ? ReadTime(v) : std::nullopt;
  if (!na || !v.empty()) return bad();
  state->not_before = *nb;
  state->not_after = *na;
  auto iss = ReadName(issuer->contents);
  auto sub = ReadName(subject->contents);
  if (!iss || !sub) return bad();
  state->issuer = std::move(*iss);
  state->subject = std::move(*sub);
  // Optional elements may follow the key info. Those other than the extensions, tagged [3], are
  // skipped, but each must still be a well-formed element.
  while (!t.empty()) {
    auto e = t.Next();
    if (!e) return bad();
    if (e->tag == 0xa3 && !ReadExtensions(e->contents, *state)) return bad();
  }
  der::Reader a(sig_alg->contents);
  auto oid = a.Next(der::kOid);
  auto text = oid ? der::OidText(oid->contents) : std::nullopt;
  if (!text) return bad();
  state->signature_oid = *text;
  if (!a.empty()) {
    auto p = a.Next();
    if (!p || !a.empty()) return bad();
    // Only a SEQUENCE is kept, the form RSASSA-PSS parameters take. A NULL, as is usual with RSA,
    // leaves the string empty, just like absent parameters.
    if (p->tag == der::kSequence) state->signature_parameters = std::string(p->whole);
  }
  return state;
}

}  // namespace

Result<Certificate> Certificate::Parse(std::string_view der) {
  EnsureGcrypt();
  ksba_cert_t raw = nullptr;
  if (gpg_error_t err = ksba_cert_new(&raw)) return std::unexpected(GcryptError("libksba", err));
  // Takes ownership before the next call, which can fail and return early.
  std::unique_ptr<ksba_cert_s, KsbaCertFree> cert(raw);
  if (gpg_error_t err = ksba_cert_init_from_mem(cert.get(), der.data(), der.size())) {
    return Fail(fmt::format("libksba: {}", gpg_strerror(err)));
  }
  auto state = ReadCertificate(der);
  if (!state) return std::unexpected(state.error());
  return Certificate(std::move(*state));
}

std::string Certificate::Der() const {
  return state_->der;
}
Asn1Time Certificate::NotBefore() const {
  return state_->not_before;
}
Asn1Time Certificate::NotAfter() const {
  return state_->not_after;
}
std::vector<NameAttribute> Certificate::Issuer() const {
  return state_->issuer;
}
std::vector<NameAttribute> Certificate::Subject() const {
  return state_->subject;
}
std::string Certificate::SignatureAlgorithmOid() const {
  // An OID whose text has 128 characters or more is reported as an empty string.
  return state_->signature_oid.size() < 128 ? state_->signature_oid : std::string();
}
std::string Certificate::SignatureAlgorithmParameters() const {
  return state_->signature_parameters;
}
Result<std::string> Certificate::SerialDecimal() const {
  return der::IntegerDecimal(state_->serial);
}
std::string Certificate::PublicKeyInfoDer() const {
  return state_->spki;
}
// Parses the stored key info anew on each call. A key that PublicKey::Parse refuses gives nothing
// and its error is dropped, so the certificate's other fields stay usable.
std::optional<PublicKey> Certificate::Key() const {
  auto key = PublicKey::Parse(state_->spki);
  if (!key) return std::nullopt;
  return std::move(*key);
}
bool Certificate::HasUnknownCriticalExtension() const {
  return state_->unknown_critical;
}
// Also false when there is no key usage extension, because the flag starts out false.
bool Certificate::KeyUsageExcludesSignatures() const {
  return state_->excludes_signatures;
}

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
