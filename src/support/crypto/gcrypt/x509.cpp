// Public keys, certificates and PKCS #7 SignedData for the libgcrypt
// backend. libgcrypt checks the signatures and libksba must accept every
// certificate; the fields themselves are read from the DER as stated
// (der.h), since neither library hands them out in that form (name
// attributes with their string types, validity times as written, algorithm
// parameters, the key info's bytes, signed attributes in their order).
#include "support/crypto/x509.h"

#include <ksba.h>

#include <algorithm>

#include "support/crypto/gcrypt/der.h"
#include "support/crypto/gcrypt/gcrypt_common.h"

namespace support::crypto {
// Reads keys, certificates and SignedData messages into State objects that the public classes only
// look things up in. Certificate::Parse first has libksba accept the bytes, then ReadCertificate
// fills the fields; the key is not parsed until Key is called, which passes the stored key info to
// PublicKey::Parse. SignedData::Parse runs each embedded certificate through Certificate::Parse
// and then ties signers to them by issuer and serial number. Signatures are checked only in
// PublicKey::Verify. The states own copies of what they keep, so the input may go away after
// parsing.
inline namespace TARNWICK_CRYPTO_NS {
namespace {

constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kDsa = "1.2.840.10040.4.1";

// A unique_ptr does not call its deleter for a null handle, so an empty Sexp needs no special
// care.
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;

Mpi UnsignedMpi(std::string_view magnitude) {
  gcry_mpi_t m = nullptr;
  // GCRYMPI_FMT_USG reads big-endian bytes with no sign: 80 is 128, not a negative number. The
  // magnitudes passed in have lost their sign byte, so a signed format would misread them.
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, magnitude.data(), magnitude.size(), nullptr) != 0) {
    return nullptr;
  }
  return Mpi(m);
}

// The curves libgcrypt verifies on, by their OID.
const char* CurveName(std::string_view oid) {
  // These names go into the curve field of the key expression, so they must be names libgcrypt
  // knows.
  if (oid == "1.2.840.10045.3.1.7") return "NIST P-256";
  if (oid == "1.3.132.0.34") return "NIST P-384";
  if (oid == "1.3.132.0.35") return "NIST P-521";
  return nullptr;
}

// Key algorithms that parse but that no signature check here uses.
bool OtherKeyAlgorithm(std::string_view oid) {
  return oid == "1.2.840.113549.1.1.10" || oid == "1.3.101.110" || oid == "1.3.101.111" ||
         oid == "1.3.101.112" || oid == "1.3.101.113";
}

// Verify writes this name next to the digest. For RSA, libgcrypt uses it to build the padding it
// expects, so a wrong name would make good signatures fail.
const char* HashName(DigestAlgorithm d) {
  switch (d) {
    case DigestAlgorithm::kMd5:
      return "md5";
    case DigestAlgorithm::kSha1:
      return "sha1";
    case DigestAlgorithm::kSha224:
      return "sha224";
    case DigestAlgorithm::kSha256:
      return "sha256";
    case DigestAlgorithm::kSha384:
      return "sha384";
    case DigestAlgorithm::kSha512:
      return "sha512";
  }
  return "sha256";
}

// Puts the count of unused bits, zero, in front of the bytes: 04 05 is encoded as 03 03 00 04 05.
std::string BitString(std::string_view bytes) {
  return der::Encode(der::kBitString, std::string(1, '\0') + std::string(bytes));
}

// Whether the EC point of `key` lies on its curve.
bool PointOnCurve(gcry_sexp_t key) {
  gcry_ctx_t ctx = nullptr;
  // The context takes the curve and the point from the key expression; a key it cannot use counts
  // as not on the curve.
  if (gcry_mpi_ec_new(&ctx, key, nullptr) != 0) return false;
  gcry_mpi_point_t q = gcry_mpi_ec_get_point("q", ctx, 1);
  const bool on_curve = q != nullptr && gcry_mpi_ec_curve_point(q, ctx);
  // The point was fetched as a copy, so it has to be released as well as the context. A null point
  // is allowed here.
  gcry_mpi_point_release(q);
  gcry_ctx_release(ctx);
  return on_curve;
}

}  // namespace

// Filled by PublicKey::Parse and only read afterwards. The default type belongs to keys that parse
// but cannot verify; for them `key` stays null.
struct PublicKey::State {
  KeyType type = KeyType::kOther;
  Sexp key;
  std::string canonical;
  std::string modulus;  // RSA: n without leading zeros
};

// These members stand where State is complete, as destroying it requires. A moved-from object has
// no state left, so its accessors must not be called.
PublicKey::PublicKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

Result<PublicKey> PublicKey::Parse(std::string_view input) {
  // This has to come before the first libgcrypt call, and it is repeated at each entry point that
  // may be the first.
  EnsureGcrypt();
  der::Reader top(input);
  auto spki = top.Next(der::kSequence);
  if (!spki) return Fail("malformed SubjectPublicKeyInfo");
  if (!top.empty()) return Fail("trailing data");
  der::Reader r(spki->contents);
  auto alg = r.Next(der::kSequence);
  // A missing first element leaves the second empty too, so the one test below covers both.
  auto bits = alg ? r.Next(der::kBitString) : std::nullopt;
  if (!bits || !r.empty()) return Fail("malformed SubjectPublicKeyInfo");
  der::Reader ar(alg->contents);
  auto oid_el = ar.Next(der::kOid);
  auto oid = oid_el ? der::OidText(oid_el->contents) : std::nullopt;
  if (!oid) return Fail("malformed SubjectPublicKeyInfo");
  std::optional<der::Element> params;
  // At most one parameter element may follow the OID. `params` stays empty when there is none,
  // which RSA allows and EC and DSA refuse.
  if (!ar.empty()) {
    params = ar.Next();
    if (!params || !ar.empty()) return Fail("malformed SubjectPublicKeyInfo");
  }
  // Takes off the count of unused bits and leaves the key bytes; a count other than zero is
  // refused.
  auto key_bits = der::OctetAlignedBits(bits->contents);
  if (!key_bits) return Fail("malformed public key bits");

  auto state = std::make_unique<State>();
  gcry_sexp_t sexp = nullptr;
  // Encoded again from its contents to open the AlgorithmIdentifier of each canonical form below.
  const std::string alg_oid = der::Encode(der::kOid, oid_el->contents);
  if (*oid == kRsaEncryption) {
    // Some encoders leave the parameters out and others write NULL. Both pass, and `canonical` has
    // NULL in either case, so the same key compares equal.
    if (params && params->tag != der::kNull) return Fail("malformed RSA parameters");
    der::Reader kr(*key_bits);
    auto seq = kr.Next(der::kSequence);
    if (!seq || !kr.empty()) return Fail("malformed RSA public key");
    der::Reader ir(seq->contents);
    auto n_el = ir.Next(der::kInteger);
    auto e_el = n_el ? ir.Next(der::kInteger) : std::nullopt;
    auto n = n_el ? der::UnsignedInteger(n_el->contents) : std::nullopt;
    auto e = e_el ? der::UnsignedInteger(e_el->contents) : std::nullopt;
    // The magnitude of zero is empty, because its single 00 byte is dropped as a leading zero;
    // such a modulus or exponent is refused.
    if (!n || !e || n->empty() || e->empty() || !ir.empty()) {
      return Fail("malformed RSA public key");
    }
    // The expression holds its own copies of the numbers, so these can be freed at the end of the
    // branch.
    Mpi mn = UnsignedMpi(*n);
    Mpi me = UnsignedMpi(*e);
    if (!mn || !me ||
        gcry_sexp_build(&sexp, nullptr, "(public-key (rsa (n %m) (e %m)))", mn.get(), me.get()) !=
            0) {
      return Fail("unusable RSA public key");
    }
    state->type = KeyType::kRsa;
    // Verify needs both its length and its value, to bound the signature before libgcrypt sees it.
    state->modulus = std::string(*n);
    state->canonical =
        der::Encode(der::kSequence,
                    der::Encode(der::kSequence, alg_oid + der::Encode(der::kNull, "")) +
                        BitString(der::Encode(der::kSequence, der::EncodeUnsignedInteger(*n) +
                                                                  der::EncodeUnsignedInteger(*e))));
  } else if (*oid == kEcPublicKey) {
    auto curve_oid =
        params && params->tag == der::kOid ? der::OidText(params->contents) : std::nullopt;
    // A key that spells out its curve parameters instead of naming the curve gets here with no OID
    // and is refused.
    const char* curve = curve_oid ? CurveName(*curve_oid) : nullptr;
    if (curve == nullptr) return Fail("unsupported elliptic curve");
    if (key_bits->empty()) return Fail("malformed EC public key");
    if (gcry_sexp_build(&sexp, nullptr, "(public-key (ecc (curve %s) (q %b)))", curve,
                        static_cast<int>(key_bits->size()), key_bits->data()) != 0) {
      return Fail("unusable EC public key");
    }
    // The point must lie on the curve, as a parser of the key checks.
    if (!PointOnCurve(sexp)) {
      // No owner has the expression yet, and leaving without this call would leak it.
      gcry_sexp_release(sexp);
      return Fail("EC point not on the curve");
    }
    state->type = KeyType::kEc;
    // The curve parameters and the point go in unchanged. Two encodings of one point, compressed
    // and uncompressed, therefore give different canonical bytes.
    state->canonical = der::Encode(
        der::kSequence,
        der::Encode(der::kSequence, alg_oid + std::string(params->whole)) + BitString(*key_bits));
  } else if (*oid == kDsa) {
    if (!params || params->tag != der::kSequence) return Fail("malformed DSA parameters");
    der::Reader pr(params->contents);
    // The three domain parameters must come in the order p, q, g, each read only if the one before
    // was found.
    auto p_el = pr.Next(der::kInteger);
    auto q_el = p_el ? pr.Next(der::kInteger) : std::nullopt;
    auto g_el = q_el ? pr.Next(der::kInteger) : std::nullopt;
    der::Reader kr(*key_bits);
    auto y_el = kr.Next(der::kInteger);
    auto p = p_el ? der::UnsignedInteger(p_el->contents) : std::nullopt;
    auto q = q_el ? der::UnsignedInteger(q_el->contents) : std::nullopt;
    auto g = g_el ? der::UnsignedInteger(g_el->contents) : std::nullopt;
    auto y = y_el ? der::UnsignedInteger(y_el->contents) : std::nullopt;
    // Both readers must be used up: one for the parameters, one for the bit string with y.
    if (!p || !q || !g || !y || !pr.empty() || !kr.empty()) {
      return Fail("malformed DSA public key");
    }
    Mpi mp = UnsignedMpi(*p);
    Mpi mq = UnsignedMpi(*q);
    Mpi mg = UnsignedMpi(*g);
    Mpi my = UnsignedMpi(*y);
    if (!mp || !mq || !mg || !my ||
        gcry_sexp_build(&sexp, nullptr, "(public-key (dsa (p %m) (q %m) (g %m) (y %m)))", mp.get(),
                        mq.get(), mg.get(), my.get()) != 0) {
      return Fail("unusable DSA public key");
    }
    state->type = KeyType::kDsa;
    state->canonical = der::Encode(
        der::kSequence,
        der::Encode(der::kSequence,
                    alg_oid + der::Encode(der::kSequence, der::EncodeUnsignedInteger(*p) +
                                                              der::EncodeUnsignedInteger(*q) +
                                                              der::EncodeUnsignedInteger(*g))) +
            BitString(der::EncodeUnsignedInteger(*y)));
  } else if (OtherKeyAlgorithm(*oid)) {
    // Nothing is known about the inner form of these keys, so the input itself serves as canonical
    // form, and `sexp` stays null.
    state->canonical = std::string(input);
  } else {
    return Fail("unsupported public key algorithm");
  }
  // From here the state frees the expression. For the algorithms without one this stores null.
  state->key.reset(sexp);
  return PublicKey(std::move(state));
}

KeyType PublicKey::type() const {
  return state_->type;
}

std::string PublicKey::CanonicalDer() const {
  return state_->canonical;
}

namespace {

// A DER Dss-Sig-Value / ECDSA-Sig-Value as (r, s), strictly encoded.
std::optional<std::pair<std::string_view, std::string_view>> DerSignature(std::string_view sig) {
  der::Reader top(sig);
  auto seq = top.Next(der::kSequence);
  if (!seq || !top.empty()) return std::nullopt;
  // Inside the SEQUENCE there must be exactly two INTEGERs. In 30 06 02 01 05 02 01 07 they are 5
  // and 7.
  der::Reader r(seq->contents);
  auto r_el = r.Next(der::kInteger);
  auto s_el = r_el ? r.Next(der::kInteger) : std::nullopt;
  if (!s_el || !r.empty()) return std::nullopt;
  auto rv = der::UnsignedInteger(r_el->contents);
  auto sv = der::UnsignedInteger(s_el->contents);
  // Negative or padded numbers give nothing and zero gives an empty magnitude; all of them make
  // the signature invalid. The views returned point into `sig`.
  if (!rv || !sv || rv->empty() || sv->empty()) return std::nullopt;
  return std::pair{*rv, *sv};
}

}  // namespace

Result<bool> PublicKey::Verify(DigestAlgorithm digest, Padding padding, int salt_bytes,
                               std::string_view data, std::string_view signature) const {
  // Keys of the other algorithms have no expression and stop here with an error, not with false,
  // because no statement about the signature was made.
  if (!state_->key) return Fail("failed to initialise signature check: key type cannot verify");
  const std::string hash = Digest(digest, data);
  const int hash_len = static_cast<int>(hash.size());
  gcry_sexp_t sig_sexp = nullptr;
  gcry_sexp_t data_sexp = nullptr;
  if (state_->type == KeyType::kRsa) {
    // The signature is an integer below the modulus, written as long as it.
    std::string_view sig = signature;
    const size_t mod_len = state_->modulus.size();
    // PKCS #1 needs exactly the modulus length. PSS may be shorter: against 256 bytes, 255 pass
    // this test, while 257 are refused under both.
    if (padding == Padding::kPss ? sig.size() > mod_len : sig.size() != mod_len) return false;
    while (!sig.empty() && sig[0] == '\0') sig.remove_prefix(1);
    std::string_view mod = state_->modulus;
    // With leading zeros gone from both, length decides first and then the bytes from the left,
    // which string_view compares as unsigned. Only values strictly below the modulus go on.
    if (sig.size() > mod.size() || (sig.size() == mod.size() && sig >= mod)) return false;
    Mpi s = UnsignedMpi(sig);
    if (!s || gcry_sexp_build(&sig_sexp, nullptr, "(sig-val (rsa (s %m)))", s.get()) != 0) {
      return false;
    }
    // The digest is handed over already computed, with its length as an int, as %b requires. The
    // salt length is stated only for PSS.
    gcry_error_t err =
        padding == Padding::kPss
            ? gcry_sexp_build(&data_sexp, nullptr,
                              "(data (flags pss) (hash %s %b) (salt-length %u))", HashName(digest),
                              hash_len, hash.data(), static_cast<unsigned>(salt_bytes))
            : gcry_sexp_build(&data_sexp, nullptr, "(data (flags pkcs1) (hash %s %b))",
                              HashName(digest), hash_len, hash.data());
    if (err) {
      // Only the signature expression exists at this point, and its owner is created further down.
      gcry_sexp_release(sig_sexp);
      return std::unexpected(GcryptError("failed to initialise signature check", err));
    }
  } else if (state_->type == KeyType::kEc || state_->type == KeyType::kDsa) {
    auto rs = DerSignature(signature);
    if (!rs) return false;
    Mpi r = UnsignedMpi(rs->first);
    Mpi s = UnsignedMpi(rs->second);
    // The key expression says ecc for elliptic curves, but the signature has to say ecdsa.
    const char* format = state_->type == KeyType::kEc ? "(sig-val (ecdsa (r %m) (s %m)))"
                                                      : "(sig-val (dsa (r %m) (s %m)))";
    if (!r || !s || gcry_sexp_build(&sig_sexp, nullptr, format, r.get(), s.get()) != 0) {
      return false;
    }
    // Raw, so that the digest is cut to the group order's length.
    if (gcry_error_t err = gcry_sexp_build(&data_sexp, nullptr, "(data (flags raw) (hash %s %b))",
                                           HashName(digest), hash_len, hash.data())) {
      gcry_sexp_release(sig_sexp);
      return std::unexpected(GcryptError("failed to initialise signature check", err));
    }
  } else {
    return Fail("failed to initialise signature check: key type cannot verify");
  }
  Sexp sig_owner(sig_sexp);
  Sexp data_owner(data_sexp);
  // Any nonzero code gives false, so a failure inside libgcrypt looks the same to the caller as a
  // wrong signature.
  return gcry_pk_verify(sig_sexp, data_sexp, state_->key.get()) == 0;
}

namespace {

// Decides which values TextOf converts. A tag added here without a case there would be read as
// Latin-1.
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

// The range d800 to dfff is kept for UTF-16 surrogates, which are not characters and have no valid
// UTF-8 form.
bool ValidCodePoint(std::uint32_t c) {
  return c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
}

// Expects a code point that fits four bytes; the two-byte and four-byte string types are checked
// with ValidCodePoint first. For example, e9 becomes c3 a9 and 20ac becomes e2 82 ac.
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
  // The smallest code point for each sequence length, indexed by that length. c0 80 decodes to 0,
  // below the 80 needed for two bytes, and is refused as overlong.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    // The high bits of the first byte give the length. A continuation byte, or one from f8 up,
    // gives 0.
    const size_t n = b < 0x80             ? 1
                     : (b & 0xe0) == 0xc0 ? 2
                     : (b & 0xf0) == 0xe0 ? 3
                     : (b & 0xf8) == 0xf0 ? 4
                                          : 0;
    // The length must be checked before the loop below reads ahead. Refusing 0 also ensures that
    // `i` advances on each round.
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the first byte: the mask is 1f for two bytes, 0f for three and 07
    // for four. With c3 a9 this leaves 3, and the next byte makes it e9.
    std::uint32_t c = n == 1 ? b : b & (0x7fu >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<std::uint8_t>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return false;
      c = c << 6 | (cb & 0x3f);
    }
    // Four bytes can express values past 10ffff, such as f4 90 80 80 for 110000, so the range is
    // checked after decoding.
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
      if (s.size() % 2 != 0) return std::nullopt;
      for (size_t i = 0; i < s.size(); i += 2) {
        // Big-endian pairs. The casts to an unsigned byte keep values from 80 up from being
        // sign-extended into the upper bits.
        const std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i]) << 8) |
                                static_cast<std::uint8_t>(s[i + 1]);
        // Surrogates are refused rather than joined in pairs, so a BMPString can give only code
        // points up to ffff.
        if (!ValidCodePoint(c)) return std::nullopt;
        PutUtf8(c, out);
      }
      return out;
    case 0x1c:
      if (s.size() % 4 != 0) return std::nullopt;
      for (size_t i = 0; i < s.size(); i += 4) {
        std::uint32_t c = 0;
        // Four bytes, highest first: 00 00 20 ac gives 20ac.
        for (size_t k = 0; k < 4; ++k) c = c << 8 | static_cast<std::uint8_t>(s[i + k]);
        if (!ValidCodePoint(c)) return std::nullopt;
        PutUtf8(c, out);
      }
      return out;
    default:
      // Each byte is its own code point, so bytes from 80 up grow to two in UTF-8. Any byte is
      // accepted, even one that the string type itself does not allow.
      for (char ch : s) PutUtf8(static_cast<std::uint8_t>(ch), out);
      return out;
  }
}

// Flattens the name into one list in encoded order; which attributes shared a SET is not kept. An
// empty name gives an empty list, while nothing means a malformed one.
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
      auto value = oid ? fields.Next() : std::nullopt;
      auto text = oid ? der::OidText(oid->contents) : std::nullopt;
      if (!value || !text || !fields.empty()) return std::nullopt;
      // A value that is not text, or is badly encoded text, does not fail the name: the attribute
      // stays in the list with its OID and no text.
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

// Lets Certificate::Parse leave at any point without leaking the libksba object.
struct KsbaCertFree {
  void operator()(ksba_cert_t c) const { ksba_cert_release(c); }
};

// Takes the reader by reference, so two calls in a row read the start and then the end of the
// validity. Tag 0x17 is UTCTime and 0x18 GeneralizedTime; the flag tells which, since the year has
// two digits in one and four in the other. The text is not checked here.
std::optional<Asn1Time> ReadTime(der::Reader& r) {
  auto t = r.Next();
  if (!t || (t->tag != 0x17 && t->tag != 0x18)) return std::nullopt;
  return Asn1Time{t->tag == 0x17, std::string(t->contents)};
}

}  // namespace

// Everything the accessors return, filled once by ReadCertificate. Besides the decoded issuer,
// `issuer_der` keeps its exact bytes, because SignedData::Parse compares those with what a signer
// states.
struct Certificate::State {
  std::string der;
  Asn1Time not_before;
  Asn1Time not_after;
  std::vector<NameAttribute> issuer;
  std::vector<NameAttribute> subject;
  std::string issuer_der;
  std::string serial;  // INTEGER contents
  std::string signature_oid;
  std::string signature_parameters;
  std::string spki;
  bool unknown_critical = false;
  bool excludes_signatures = false;
};

// Defined where State is complete, because the owner of the state needs its full type to destroy
// it.
Certificate::Certificate(std::unique_ptr<State> state) : state_(std::move(state)) {}
Certificate::~Certificate() = default;
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;

namespace {

// Reads the extensions into `state`; false when malformed.
bool ReadExtensions(std::string_view explicit_contents, Certificate::State& state) {
  // On false `state` may be partly filled; ReadCertificate then drops it as a whole.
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
    // An extension that leaves the flag out is not critical.
    bool critical = false;
    if (f.PeekTag() == der::kBoolean) {
      auto b = f.Next();
      if (!b || b->contents.size() != 1) return false;
      // Any nonzero byte counts as true, not just ff.
      critical = b->contents[0] != '\0';
    }
    auto value = f.Next(der::kOctetString);
    if (!value || !f.empty()) return false;
    // Once set, the flag is never cleared, so a single unknown critical extension marks the
    // certificate whatever comes after it.
    if (critical && !KnownExtension(*oid)) state.unknown_critical = true;
    // Key usage. Byte 0 of the bit string counts unused bits and byte 1 holds the first flags,
    // whose top two bits, 80 and 40, are digital signature and non-repudiation. With 03 02 05 a0
    // the 80 bit is set and signatures are not excluded; with 03 02 01 06 neither is set and they
    // are. A bit string with no flag byte also excludes them.
    if (*oid == "2.5.29.15") {
      der::Reader vr(value->contents);
      auto bits = vr.Next(der::kBitString);
      if (!bits || bits->contents.empty()) return false;
      const std::uint8_t first =
          bits->contents.size() > 1 ? static_cast<std::uint8_t>(bits->contents[1]) : 0;
      state.excludes_signatures = (first & 0xc0) == 0;
    }
  }
  return true;
}

Result<std::unique_ptr<Certificate::State>> ReadCertificate(std::string_view input) {
  auto bad = [] { return Fail("malformed certificate"); };
  der::Reader top(input);
  auto cert = top.Next(der::kSequence);
  if (!cert) return bad();
  if (!top.empty()) return Fail("trailing data");
  der::Reader c(cert->contents);
  auto tbs = c.Next(der::kSequence);
  auto sig_alg = tbs ? c.Next(der::kSequence) : std::nullopt;
  auto sig = sig_alg ? c.Next(der::kBitString) : std::nullopt;
  // The certificate's own signature has to be present but is not kept or checked.
  if (!sig || !c.empty()) return bad();
  auto state = std::make_unique<Certificate::State>();
  state->der = std::string(input);
  der::Reader t(tbs->contents);
  // The version is optional and its value is not needed; it is only stepped over when present.
  if (t.PeekTag() == 0xa0 && !t.Next()) return bad();
  auto serial = t.Next(der::kInteger);
  // A negative serial number is let through, but it must be in shortest form, so that equal
  // numbers have equal bytes when signers are matched.
  if (!serial || !der::MinimalInteger(serial->contents)) return bad();
  state->serial = std::string(serial->contents);
  // These five follow one another in fixed order, so the test on the last one covers them all.
  auto inner_alg = t.Next(der::kSequence);
  auto issuer = inner_alg ? t.Next(der::kSequence) : std::nullopt;
  auto validity = issuer ? t.Next(der::kSequence) : std::nullopt;
  auto subject = validity ? t.Next(der::kSequence) : std::nullopt;
  auto spki = subject ? t.Next(der::kSequence) : std::nullopt;
  if (!spki) return bad();
  // Stored with tag and length, since both are used later as complete elements: the issuer for
  // comparison and the key info as input to PublicKey::Parse.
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
  // Of the optional elements after the key info only extensions, tagged 0xa3, are read. The others
  // need just be well formed.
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
    // Only structured parameters are kept, as a complete element, which is the form
    // ParsePssParameters takes. NULL and absent both leave the string empty.
    if (p->tag == der::kSequence) state->signature_parameters = std::string(p->whole);
  }
  return state;
}

}  // namespace

Result<Certificate> Certificate::Parse(std::string_view der) {
  EnsureGcrypt();
  ksba_cert_t raw = nullptr;
  if (gpg_error_t err = ksba_cert_new(&raw)) return std::unexpected(GcryptError("libksba", err));
  // Owned before the next call, so the object is freed when libksba refuses the bytes.
  std::unique_ptr<ksba_cert_s, KsbaCertFree> cert(raw);
  if (gpg_error_t err = ksba_cert_init_from_mem(cert.get(), der.data(), der.size())) {
    return Fail(fmt::format("libksba: {}", gpg_strerror(err)));
  }
  // libksba's object serves only as an acceptance test; no field is taken from it. Both readers
  // must agree that the input is a certificate.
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
  // An OID whose text has 128 characters or more is reported as empty, so callers must expect an
  // empty result from a certificate that parsed.
  return state_->signature_oid.size() < 128 ? state_->signature_oid : std::string();
}
std::string Certificate::SignatureAlgorithmParameters() const {
  return state_->signature_parameters;
}
Result<std::string> Certificate::SerialDecimal() const {
  // The serial number is stored as two's complement bytes: 00 ff gives 255 and ff gives -1.
  return der::IntegerDecimal(state_->serial);
}
std::string Certificate::PublicKeyInfoDer() const {
  return state_->spki;
}
std::optional<PublicKey> Certificate::Key() const {
  // Parsed anew on each call. A certificate whose key is malformed or of an unsupported kind still
  // parses; it just has no key here, and the reason is not passed on.
  auto key = PublicKey::Parse(state_->spki);
  if (!key) return std::nullopt;
  // PublicKey can only be moved, and `*key` is part of another object, so the move has to be
  // written out.
  return std::move(*key);
}
bool Certificate::HasUnknownCriticalExtension() const {
  return state_->unknown_critical;
}
bool Certificate::KeyUsageExcludesSignatures() const {
  // Also false when the certificate has no key usage extension, because then nothing limits the
  // key.
  return state_->excludes_signatures;
}

// Each signer points into `certificates` by index, so entries must not be reordered or removed.
struct SignedData::State {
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

// Whatever follows the OID is ignored, so the same helper works on algorithm identifiers and on
// the encapsulated content info.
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
    // An undecodable type OID is simply unequal to the one sought, and the loop moves on.
    if (!values || der::OidText(type->contents) != oid) continue;
    der::Reader vr(values->contents);
    auto v = vr.Next();
    // Only the first value of the first matching attribute counts; a wrong tag ends the search
    // with nothing.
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
  auto wrapped = cr.Next(0xa0);
  // Checked before `wrapped`, so other PKCS #7 types get the more exact message even if their
  // content is absent.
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
  if (!content) return bad();
  auto state = std::make_unique<State>();
  // Left empty when the OID cannot be read; that alone does not fail the parse.
  if (auto ct = AlgorithmOid(content->contents)) state->content_type = *ct;
  if (s.PeekTag() == 0xa0) {
    auto certs = s.Next();
    if (!certs) return bad();
    der::Reader c(certs->contents);
    while (!c.empty()) {
      auto one = c.Next();
      if (!one) return bad();
      // Runs the full certificate parser, libksba included, on the complete element. Its error is
      // passed on unchanged and ends the parse.
      auto parsed = Certificate::Parse(one->whole);
      if (!parsed) return std::unexpected(parsed.error());
      state->certificates.push_back(std::move(*parsed));
    }
  }
  // Revocation lists are skipped. The tag test comes first, so nothing is consumed when they are
  // absent.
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
    // A malformed element is not consumed, so the next read finds tag 0xa0 in place of a SEQUENCE
    // and fails the parse.
    if (f.PeekTag() == 0xa0) attrs = f.Next();
    auto salg = f.Next(der::kSequence);
    auto sig = salg ? f.Next(der::kOctetString) : std::nullopt;
    if (!sig) return bad();
    if (f.PeekTag() == 0xa1 && !f.Next()) return bad();
    if (!f.empty()) return bad();
    SignerInfo out;
    // An unreadable algorithm OID becomes an empty string, so one odd signer does not hide the
    // others.
    out.digest_oid = AlgorithmOid(dalg->contents).value_or("");
    out.signature_oid = AlgorithmOid(salg->contents).value_or("");
    out.signature = std::string(sig->contents);
    der::Reader ia(ias->contents);
    auto issuer = ia.Next(der::kSequence);
    auto serial = issuer ? ia.Next(der::kInteger) : std::nullopt;
    // Compares raw bytes and stops at the first match, so with duplicate certificates the lower
    // index wins. A signer without a match is still listed, with `certificate` unset.
    for (size_t i = 0; serial && i < state->certificates.size(); ++i) {
      const Certificate::State& cert = *state->certificates[i].state_;
      if (cert.issuer_der == issuer->whole && cert.serial == serial->contents) {
        out.certificate = i;
        break;
      }
    }
    // A present but empty list leaves `has_signed_attributes` unset, just as if the field were
    // missing. Otherwise the bytes are kept with a new outer tag: a0 02 30 00 turns into 31 02 30
    // 00.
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
  // Accepts an OID with at most one parameter element and notes whether that element is missing or
  // NULL.
  auto identifier = [](std::string_view contents) -> std::optional<AlgorithmIdentifier> {
    der::Reader r(contents);
    auto oid = r.Next(der::kOid);
    auto text = oid ? der::OidText(oid->contents) : std::nullopt;
    if (!text) return std::nullopt;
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
  // Fields may be left out but must rise in tag. After 0xa0 the next may be 0xa2, but then 0xa1 is
  // too late; a repeated tag is refused as well.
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
        der::Reader ar(alg->contents);
        // Skips the OID to reach the parameters, where the mask generation function names its
        // hash. If they hold no readable identifier, `mask_generation_hash` keeps its initial
        // value and the parse goes on.
        ar.Next();
        if (ar.PeekTag() == der::kSequence) {
          auto h = ar.Next();
          if (auto hid = h ? identifier(h->contents) : std::nullopt)
            out.mask_generation_hash = *hid;
        }
      }
    } else {
      auto n = inner.Next(der::kInteger);
      // The number must be in shortest form: 02 01 20 gives 32, but 02 02 00 20 is refused. One
      // that does not fit a long is stored as -1.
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
  // Compares whole strings, so neither a prefix of an OID nor a longer one under it matches an
  // entry.
  for (auto [o, name] : kNames) {
    if (o == oid) return std::string(name);
  }
  return "UNDEF";
}

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
