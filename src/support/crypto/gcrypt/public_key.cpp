// Public keys for the libgcrypt backend: a SubjectPublicKeyInfo read from
// its DER (der.h) into an S-expression, and signatures checked with
// gcry_pk_verify as strictly as the OpenSSL backend checks them.
#include "support/crypto/x509.h"

#include <ksba.h>

#include <algorithm>

#include "support/crypto/gcrypt/der.h"
#include "support/crypto/gcrypt/gcrypt_common.h"

namespace support::crypto {
// Turns an encoded public key into an object that can check signatures. Parse walks the DER with
// nested readers, requires each to end up empty so that no stray bytes pass, then builds a
// libgcrypt S-expression and an encoded form of the key, both kept in State. Verify only reads
// that State: it hashes the data, writes signature and digest as S-expressions of the shape the
// key type needs, and lets libgcrypt compare them. Handles stay raw while they are being built, so
// an early return before an owner takes them must release them itself.
inline namespace TARNWICK_CRYPTO_NS {
namespace {

constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kDsa = "1.2.840.10040.4.1";

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;

// Reads big-endian bytes as a number without a sign: 01 00 gives 256, and a first byte of 80 or
// more does not make it negative. Null when the scan fails, which callers test before they build
// an expression.
Mpi UnsignedMpi(std::string_view magnitude) {
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, magnitude.data(), magnitude.size(), nullptr) != 0) {
    return nullptr;
  }
  return Mpi(m);
}

// The curves libgcrypt verifies on, by their OID.
const char* CurveName(std::string_view oid) {
  if (oid == "1.2.840.10045.3.1.7") return "NIST P-256";
  if (oid == "1.3.132.0.34") return "NIST P-384";
  if (oid == "1.3.132.0.35") return "NIST P-521";
  // Null makes Parse refuse the key as an unsupported curve.
  return nullptr;
}

// Key algorithms that parse but that no signature check here uses.
bool OtherKeyAlgorithm(std::string_view oid) {
  return oid == "1.2.840.113549.1.1.10" || oid == "1.3.101.110" || oid == "1.3.101.111" ||
         oid == "1.3.101.112" || oid == "1.3.101.113";
}

// The name written beside the digest in Verify's data expression. It has to match the algorithm
// that made the digest, since libgcrypt builds the expected RSA padding from it.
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

// The leading zero byte says that no bits of the last byte are unused. For example, the bytes 04
// 05 become 03 03 00 04 05.
std::string BitString(std::string_view bytes) {
  return der::Encode(der::kBitString, std::string(1, '\0') + std::string(bytes));
}

// Whether the EC point of `key` lies on its curve.
bool PointOnCurve(gcry_sexp_t key) {
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key, nullptr) != 0) return false;
  // The last argument asks for a copy of the point, so it is released here, apart from the
  // context.
  gcry_mpi_point_t q = gcry_mpi_ec_get_point("q", ctx, 1);
  const bool on_curve = q != nullptr && gcry_mpi_ec_curve_point(q, ctx);
  gcry_mpi_point_release(q);
  gcry_ctx_release(ctx);
  return on_curve;
}

}  // namespace

// What Parse leaves for the other methods. The key is null exactly when the type stays kOther, and
// Verify relies on that to refuse such keys.
struct PublicKey::State {
  KeyType type = KeyType::kOther;
  Sexp key;
  std::string canonical;
  std::string modulus;  // RSA: n without leading zeros
};

// The special members are defined here because State is a complete type only in this file, and
// destroying it needs the full type.
PublicKey::PublicKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

Result<PublicKey> PublicKey::Parse(std::string_view input) {
  EnsureGcrypt();
  der::Reader top(input);
  auto spki = top.Next(der::kSequence);
  if (!spki) return Fail("malformed SubjectPublicKeyInfo");
  if (!top.empty()) return Fail("trailing data");
  der::Reader r(spki->contents);
  auto alg = r.Next(der::kSequence);
  // Each read depends on the one before, so testing the last result is enough to know that both
  // elements were there.
  auto bits = alg ? r.Next(der::kBitString) : std::nullopt;
  if (!bits || !r.empty()) return Fail("malformed SubjectPublicKeyInfo");
  der::Reader ar(alg->contents);
  auto oid_el = ar.Next(der::kOid);
  auto oid = oid_el ? der::OidText(oid_el->contents) : std::nullopt;
  if (!oid) return Fail("malformed SubjectPublicKeyInfo");
  std::optional<der::Element> params;
  // The algorithm may carry one parameter element or none. Which of these is right depends on the
  // algorithm, so each branch below checks the parameters itself.
  if (!ar.empty()) {
    params = ar.Next();
    if (!params || !ar.empty()) return Fail("malformed SubjectPublicKeyInfo");
  }
  auto key_bits = der::OctetAlignedBits(bits->contents);
  if (!key_bits) return Fail("malformed public key bits");

  auto state = std::make_unique<State>();
  gcry_sexp_t sexp = nullptr;
  const std::string alg_oid = der::Encode(der::kOid, oid_el->contents);
  if (*oid == kRsaEncryption) {
    // Absent and NULL parameters are both accepted. The canonical form below writes NULL for
    // either, so both spellings of one key give the same bytes.
    if (params && params->tag != der::kNull) return Fail("malformed RSA parameters");
    der::Reader kr(*key_bits);
    auto seq = kr.Next(der::kSequence);
    if (!seq || !kr.empty()) return Fail("malformed RSA public key");
    der::Reader ir(seq->contents);
    auto n_el = ir.Next(der::kInteger);
    auto e_el = n_el ? ir.Next(der::kInteger) : std::nullopt;
    auto n = n_el ? der::UnsignedInteger(n_el->contents) : std::nullopt;
    auto e = e_el ? der::UnsignedInteger(e_el->contents) : std::nullopt;
    // UnsignedInteger drops leading zeros, so the number 0 comes back empty. The empty tests
    // therefore refuse a zero modulus or exponent.
    if (!n || !e || n->empty() || e->empty() || !ir.empty()) {
      return Fail("malformed RSA public key");
    }
    Mpi mn = UnsignedMpi(*n);
    Mpi me = UnsignedMpi(*e);
    if (!mn || !me ||
        gcry_sexp_build(&sexp, nullptr, "(public-key (rsa (n %m) (e %m)))", mn.get(), me.get()) !=
            0) {
      return Fail("unusable RSA public key");
    }
    state->type = KeyType::kRsa;
    // Kept without its sign byte, so its size is the length that Verify measures RSA signatures
    // against: 256 bytes for a 2048-bit key.
    state->modulus = std::string(*n);
    state->canonical =
        der::Encode(der::kSequence,
                    der::Encode(der::kSequence, alg_oid + der::Encode(der::kNull, "")) +
                        BitString(der::Encode(der::kSequence, der::EncodeUnsignedInteger(*n) +
                                                                  der::EncodeUnsignedInteger(*e))));
  } else if (*oid == kEcPublicKey) {
    // Only a curve named by OID is taken. Absent parameters, or parameters of another tag, end up
    // as an unsupported curve.
    auto curve_oid =
        params && params->tag == der::kOid ? der::OidText(params->contents) : std::nullopt;
    const char* curve = curve_oid ? CurveName(*curve_oid) : nullptr;
    if (curve == nullptr) return Fail("unsupported elliptic curve");
    if (key_bits->empty()) return Fail("malformed EC public key");
    if (gcry_sexp_build(&sexp, nullptr, "(public-key (ecc (curve %s) (q %b)))", curve,
                        static_cast<int>(key_bits->size()), key_bits->data()) != 0) {
      return Fail("unusable EC public key");
    }
    // The point must lie on the curve, as a parser of the key checks.
    if (!PointOnCurve(sexp)) {
      // The expression has no owner until the end of Parse, so this return must free it.
      gcry_sexp_release(sexp);
      return Fail("EC point not on the curve");
    }
    state->type = KeyType::kEc;
    // Parameters and point are copied as given, so a compressed point stays compressed here.
    state->canonical = der::Encode(
        der::kSequence,
        der::Encode(der::kSequence, alg_oid + std::string(params->whole)) + BitString(*key_bits));
  } else if (*oid == kDsa) {
    if (!params || params->tag != der::kSequence) return Fail("malformed DSA parameters");
    der::Reader pr(params->contents);
    auto p_el = pr.Next(der::kInteger);
    auto q_el = p_el ? pr.Next(der::kInteger) : std::nullopt;
    auto g_el = q_el ? pr.Next(der::kInteger) : std::nullopt;
    // The bit string of a DSA key holds the single INTEGER y; p, q and g come from the algorithm
    // parameters.
    der::Reader kr(*key_bits);
    auto y_el = kr.Next(der::kInteger);
    auto p = p_el ? der::UnsignedInteger(p_el->contents) : std::nullopt;
    auto q = q_el ? der::UnsignedInteger(q_el->contents) : std::nullopt;
    auto g = g_el ? der::UnsignedInteger(g_el->contents) : std::nullopt;
    auto y = y_el ? der::UnsignedInteger(y_el->contents) : std::nullopt;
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
    // No S-expression is built, so the key stays null and the type kOther. The input can be kept
    // as it is because trailing data was refused above.
    state->canonical = std::string(input);
  } else {
    return Fail("unsupported public key algorithm");
  }
  // Ownership passes to the state here, on the one path that succeeds.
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
  // For example, 30 06 02 01 05 02 01 07 gives r = 05 and s = 07. The results are views into
  // `sig`, which must outlive them.
  der::Reader top(sig);
  auto seq = top.Next(der::kSequence);
  if (!seq || !top.empty()) return std::nullopt;
  der::Reader r(seq->contents);
  auto r_el = r.Next(der::kInteger);
  auto s_el = r_el ? r.Next(der::kInteger) : std::nullopt;
  if (!s_el || !r.empty()) return std::nullopt;
  auto rv = der::UnsignedInteger(r_el->contents);
  auto sv = der::UnsignedInteger(s_el->contents);
  // An empty magnitude is the number 0, which is not accepted for r or s.
  if (!rv || !sv || rv->empty() || sv->empty()) return std::nullopt;
  return std::pair{*rv, *sv};
}

}  // namespace

// A signature that is malformed or does not match gives false; an error means that the check
// itself could not be set up. Callers must keep the two apart.
Result<bool> PublicKey::Verify(DigestAlgorithm digest, Padding padding, int salt_bytes,
                               std::string_view data, std::string_view signature) const {
  if (!state_->key) return Fail("failed to initialise signature check: key type cannot verify");
  const std::string hash = Digest(digest, data);
  const int hash_len = static_cast<int>(hash.size());
  gcry_sexp_t sig_sexp = nullptr;
  gcry_sexp_t data_sexp = nullptr;
  if (state_->type == KeyType::kRsa) {
    // The signature is an integer below the modulus, written as long as it.
    std::string_view sig = signature;
    const size_t mod_len = state_->modulus.size();
    // With a modulus of 256 bytes, a PSS signature of 255 bytes goes on and a PKCS #1 one does
    // not; 257 bytes fail for both.
    if (padding == Padding::kPss ? sig.size() > mod_len : sig.size() != mod_len) return false;
    while (!sig.empty() && sig[0] == '\0') sig.remove_prefix(1);
    std::string_view mod = state_->modulus;
    // Neither side has leading zeros now, so the shorter one is the smaller number, and at equal
    // length the byte order of the text is the numeric order. A value equal to the modulus is
    // refused too.
    if (sig.size() > mod.size() || (sig.size() == mod.size() && sig >= mod)) return false;
    Mpi s = UnsignedMpi(sig);
    if (!s || gcry_sexp_build(&sig_sexp, nullptr, "(sig-val (rsa (s %m)))", s.get()) != 0) {
      return false;
    }
    gcry_error_t err =
        padding == Padding::kPss
            ? gcry_sexp_build(&data_sexp, nullptr,
                              "(data (flags pss) (hash %s %b) (salt-length %u))", HashName(digest),
                              hash_len, hash.data(), static_cast<unsigned>(salt_bytes))
            : gcry_sexp_build(&data_sexp, nullptr, "(data (flags pkcs1) (hash %s %b))",
                              HashName(digest), hash_len, hash.data());
    if (err) {
      // The signature expression was already built and gets its owner only after the branches, so
      // it is freed by hand.
      gcry_sexp_release(sig_sexp);
      return std::unexpected(GcryptError("failed to initialise signature check", err));
    }
  } else if (state_->type == KeyType::kEc || state_->type == KeyType::kDsa) {
    auto rs = DerSignature(signature);
    if (!rs) return false;
    Mpi r = UnsignedMpi(rs->first);
    Mpi s = UnsignedMpi(rs->second);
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
  // Both expressions must live until the call below returns; the owners free them afterwards.
  Sexp sig_owner(sig_sexp);
  Sexp data_owner(data_sexp);
  // Zero is libgcrypt's success. Every other code, not just a bad signature, becomes false.
  return gcry_pk_verify(sig_sexp, data_sexp, state_->key.get()) == 0;
}

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
