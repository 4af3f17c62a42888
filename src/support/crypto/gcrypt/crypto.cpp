// The primitives of crypto.h on libgcrypt.
#include "support/crypto/crypto.h"

#include <algorithm>
#include <mutex>

#ifdef _WIN32
#include <windows.h>  // first: bcrypt.h needs its types

#include <bcrypt.h>
#endif

#include "support/crypto/gcrypt/gcrypt_common.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {

// Functions here call this before they open a libgcrypt handle or hash, and repeated calls cost
// little. call_once makes threads that arrive together wait until the first has finished the
// setup.
void EnsureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The version check comes first because it also initialises the library. Secure memory must be
    // turned off before initialisation is declared finished, which is why that call is last.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

int GcryptDigest(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return GCRY_MD_MD5;
    case DigestAlgorithm::kSha1:
      return GCRY_MD_SHA1;
    case DigestAlgorithm::kSha224:
      return GCRY_MD_SHA224;
    case DigestAlgorithm::kSha256:
      return GCRY_MD_SHA256;
    case DigestAlgorithm::kSha384:
      return GCRY_MD_SHA384;
    case DigestAlgorithm::kSha512:
      return GCRY_MD_SHA512;
  }
  // Reached only by a value outside the enumeration; the switch covers every named one.
  return GCRY_MD_SHA256;
}

Error GcryptError(std::string_view what, gcry_error_t err) {
  return Errorf("{}: {}", what, gcry_strerror(err));
}

std::string_view BackendName() {
  return "libgcrypt";
}

size_t DigestSize(DigestAlgorithm algorithm) {
  return gcry_md_get_algo_dlen(GcryptDigest(algorithm));
}

std::string Digest(DigestAlgorithm algorithm, std::string_view data) {
  EnsureGcrypt();
  const int algo = GcryptDigest(algorithm);
  std::string out(gcry_md_get_algo_dlen(algo), '\0');
  gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
  return out;
}

// Owns the digest handle. Closing a null handle does nothing, so a State whose open failed can be
// destroyed as usual.
struct Hasher::State {
  gcry_md_hd_t md = nullptr;
  bool ok = false;
  ~State() { gcry_md_close(md); }
};

Hasher::Hasher(DigestAlgorithm algorithm)
    : algorithm_(algorithm), state_(std::make_unique<State>()) {
  EnsureGcrypt();
  // A constructor cannot return an error, so a failed open is remembered: Update then ignores its
  // data and Finish reports the failure.
  state_->ok = gcry_md_open(&state_->md, GcryptDigest(algorithm), 0) == 0;
}
Hasher::~Hasher() = default;
// Moving takes the State along and leaves the source with a null pointer, so a moved-from Hasher
// may only be destroyed or assigned to.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  if (state_->ok && !data.empty()) gcry_md_write(state_->md, data.data(), data.size());
}

Result<std::string> Hasher::Finish() {
  if (!state_->ok) return Fail("digest failed");
  const int algo = GcryptDigest(algorithm_);
  // Reading finalises the digest and returns a pointer into the handle's own buffer. The bytes
  // must be copied out before the reset below, which clears the handle for the next message.
  const unsigned char* md = gcry_md_read(state_->md, algo);
  if (md == nullptr) return Fail("digest failed");
  std::string out(reinterpret_cast<const char*>(md), gcry_md_get_algo_dlen(algo));
  gcry_md_reset(state_->md);
  return out;
}

// On Windows the system's generator: libgcrypt's own gatherer there
// prints notes on the console when it finds no disk statistics.
Status RandomBytes(std::span<std::uint8_t> out) {
#ifdef _WIN32
  for (size_t at = 0; at < out.size();) {
    // The length parameter is a 32-bit ULONG, so a large buffer is filled in pieces of at most 1
    // GiB: 2.5 GiB takes three calls. An empty span makes no call and succeeds.
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - at, 1u << 30));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // An NTSTATUS is negative for errors; zero and positive values are successes.
    if (status < 0) return Fail(fmt::format("BCryptGenRandom failed: {:#x}", status));
    at += n;
  }
#else
  EnsureGcrypt();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
#endif
  return {};
}

// Runs open, key, data and read as a chain in which the first error skips the rest, so the handle
// is closed at a single place whatever happened.
Result<std::array<std::uint8_t, 32>> HmacSha256(Bytes key, Bytes data) {
  EnsureGcrypt();
  gcry_mac_hd_t mac = nullptr;
  std::array<std::uint8_t, 32> out{};
  size_t len = out.size();
  gcry_error_t err = gcry_mac_open(&mac, GCRY_MAC_HMAC_SHA256, 0, nullptr);
  if (!err) err = gcry_mac_setkey(mac, key.data(), key.size());
  if (!err) err = gcry_mac_write(mac, data.data(), data.size());
  if (!err) err = gcry_mac_read(mac, out.data(), &len);
  gcry_mac_close(mac);
  if (err || len != out.size()) return std::unexpected(GcryptError("HMAC", err));
  return out;
}

// RFC 5869: PRK = HMAC(salt, IKM); the first 32 bytes of output are
// T(1) = HMAC(PRK, info || 0x01).
Result<std::array<std::uint8_t, 32>> HkdfSha256(Bytes ikm, Bytes salt, std::string_view info) {
  static constexpr std::array<std::uint8_t, 32> kDefaultSalt{};
  auto prk = HmacSha256(salt.empty() ? Bytes(kDefaultSalt) : salt, ikm);
  if (!prk) return std::unexpected(Error("HKDF: " + prk.error().message(), prk.error()));
  // The info comes first and the counter byte last: the info "ab" gives the three bytes 61 62 01.
  std::string block(info);
  block.push_back('\x01');
  auto okm = HmacSha256(*prk, AsBytes(block));
  if (!okm) return std::unexpected(Error("HKDF: " + okm.error().message(), okm.error()));
  // One HMAC result is already the 32 bytes asked for, so no second block T(2) is needed.
  return *okm;
}

namespace {

// X25519(scalar, u) through libgcrypt's Curve25519 multiplication, which
// clamps the scalar as RFC 7748 says. The peer's top bit is masked first, as
// the RFC requires of every implementation.
Result<std::array<std::uint8_t, 32>> MulPoint(Bytes scalar, Bytes u, std::string_view what) {
  if (scalar.size() != 32 || u.size() != 32) return Fail(fmt::format("{}: bad key length", what));
  EnsureGcrypt();
  std::array<std::uint8_t, 32> point;
  // Copied because the caller's bytes are read-only and the mask below changes one. The coordinate
  // is little-endian, so byte 31 holds the top bit.
  std::copy(u.begin(), u.end(), point.begin());
  point[31] &= 0x7f;
  std::array<std::uint8_t, 32> out{};
  gcry_error_t err =
      gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), point.data());
  if (err) return std::unexpected(GcryptError(what, err));
  return out;
}

}  // namespace

Result<X25519KeyPair> X25519Generate() {
  X25519KeyPair pair{};
  // The secret stays as drawn, not clamped. Clamping happens inside the multiplication, so
  // X25519PublicKey and X25519Shared treat the same stored bytes alike.
  if (auto st = RandomBytes(pair.secret); !st) return std::unexpected(st.error());
  auto share = X25519PublicKey(pair.secret);
  if (!share) return std::unexpected(share.error());
  pair.share = *share;
  return pair;
}

Result<std::array<std::uint8_t, 32>> X25519PublicKey(Bytes secret) {
  // The base point u = 9 in little-endian form: the first byte is 9 and the rest are zero.
  static constexpr std::array<std::uint8_t, 32> kBase{9};
  return MulPoint(secret, kBase, "X25519 public key");
}

Result<std::optional<std::array<std::uint8_t, 32>>> X25519Shared(Bytes secret, Bytes peer) {
  // Checked here as well as in MulPoint, because below a failed multiplication becomes an empty
  // result; a wrong length has to come back as an error instead.
  if (secret.size() != 32 || peer.size() != 32) return Fail("X25519 key import: bad key length");
  auto shared = MulPoint(secret, peer, "X25519 key agreement");
  if (!shared) return std::nullopt;
  std::uint8_t any = 0;
  // ORs all the bytes together without stopping early, so the time taken does not depend on where
  // the first nonzero byte of the secret is.
  for (std::uint8_t b : *shared) any |= b;
  if (any == 0) return std::nullopt;
  return *shared;
}

struct ChaCha20Poly1305::State {
  gcry_cipher_hd_t cipher = nullptr;
  ~State() { gcry_cipher_close(cipher); }
};

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

// The direction is ignored, since one libgcrypt handle can both encrypt and decrypt; Seal and Open
// each start their message by setting the nonce.
Result<std::unique_ptr<ChaCha20Poly1305>> ChaCha20Poly1305::New(Bytes key, Direction) {
  EnsureGcrypt();
  if (key.size() != 32) return Fail("ChaCha20-Poly1305 setup: bad key length");
  auto state = std::make_unique<State>();
  gcry_error_t err =
      gcry_cipher_open(&state->cipher, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
  if (!err) err = gcry_cipher_setkey(state->cipher, key.data(), key.size());
  if (err) return std::unexpected(GcryptError("ChaCha20-Poly1305 setup", err));
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<ChaCha20Poly1305>(new ChaCha20Poly1305(std::move(state)));
}

// The caller must use a fresh nonce for each message under one key, as the cipher requires.
// `plaintext` must not point into `out`, because the resize may move that buffer.
Status ChaCha20Poly1305::Seal(Bytes nonce, Bytes plaintext, std::string& out) {
  if (nonce.size() != kAeadNonceBytes) return Fail("bad nonce length");
  gcry_cipher_hd_t h = state_->cipher;
  const size_t start = out.size();
  // Makes room for the ciphertext and tag at once. With 10 bytes already in `out` and 5 of
  // plaintext, the size becomes 31: ciphertext at 10 to 14, tag at 15 to 30.
  out.resize(start + plaintext.size() + kAeadTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  gcry_error_t err = gcry_cipher_setiv(h, nonce.data(), nonce.size());
  // Tells libgcrypt that the next data is the last of the message. An empty plaintext skips the
  // encryption and yields the tag alone.
  if (!err) err = gcry_cipher_final(h);
  if (!err && !plaintext.empty()) {
    err = gcry_cipher_encrypt(h, dst, plaintext.size(), plaintext.data(), plaintext.size());
  }
  if (!err) err = gcry_cipher_gettag(h, dst + plaintext.size(), kAeadTagBytes);
  if (err) {
    // Cuts `out` back to its earlier length, so a failure leaves no partial output behind.
    out.resize(start);
    return std::unexpected(GcryptError("ChaCha20-Poly1305 seal", err));
  }
  return {};
}

Result<bool> ChaCha20Poly1305::Open(Bytes nonce, Bytes sealed, std::string& out) {
  if (nonce.size() != kAeadNonceBytes) return Fail("bad nonce length");
  // Too short to hold even a tag, so it is treated as a mismatch and not as an error. Exactly 16
  // bytes is an empty plaintext with its tag.
  if (sealed.size() < kAeadTagBytes) return false;
  gcry_cipher_hd_t h = state_->cipher;
  const size_t plain = sealed.size() - kAeadTagBytes;
  const size_t start = out.size();
  out.resize(start + plain);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  gcry_error_t err = gcry_cipher_setiv(h, nonce.data(), nonce.size());
  if (!err) err = gcry_cipher_final(h);
  if (!err && plain > 0) err = gcry_cipher_decrypt(h, dst, plain, sealed.data(), plain);
  // The plaintext is already in `out` when the tag is checked, so nothing may use it before this
  // succeeds; on a mismatch the resize below removes it.
  if (!err) err = gcry_cipher_checktag(h, sealed.data() + plain, kAeadTagBytes);
  if (err) {
    out.resize(start);
    // Only a wrong tag gives false; any other failure is an error. gcry_err_code strips the error
    // source, without which the comparison could miss.
    if (gcry_err_code(err) == GPG_ERR_CHECKSUM) return false;
    return std::unexpected(GcryptError("ChaCha20-Poly1305 open", err));
  }
  return true;
}

Result<std::string> ChaCha20(Bytes key, Bytes nonce, Bytes data) {
  if (key.size() != 32 || nonce.size() != kAeadNonceBytes) return Fail("bad key or nonce");
  EnsureGcrypt();
  // The 16-byte IV form: a 32-bit block counter (1) then the nonce.
  std::array<std::uint8_t, 16> iv{1, 0, 0, 0};
  // The counter is little-endian in bytes 0 to 3 and the nonce fills 4 to 15. Counting starts at 1
  // because ChaCha20-Poly1305 spends block 0 on the Poly1305 key.
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  gcry_cipher_hd_t h = nullptr;
  std::string out(data.size(), '\0');
  gcry_error_t err = gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0);
  if (!err) err = gcry_cipher_setkey(h, key.data(), key.size());
  if (!err) err = gcry_cipher_setiv(h, iv.data(), iv.size());
  if (!err && !data.empty())
    err = gcry_cipher_decrypt(h, out.data(), out.size(), data.data(), data.size());
  gcry_cipher_close(h);
  if (err) return std::unexpected(GcryptError("ChaCha20", err));
  return out;
}

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
