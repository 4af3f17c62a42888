// Public keys, X.509 certificates and PKCS #7 SignedData, as far as
// signature checks need them, behind the same backends as crypto.h. The
// classes own the library's objects; nothing of the library shows here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"
#include "support/crypto/crypto.h"

namespace support::crypto {
inline namespace TARNWICK_CRYPTO_NS {

enum class KeyType { kOther, kRsa, kEc, kDsa };

enum class Padding { kNone, kPkcs1, kPss };

class PublicKey {
 public:
  // Parses a DER SubjectPublicKeyInfo that must span all of `der`.
  static Result<PublicKey> Parse(std::string_view der);
  ~PublicKey();
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;

  KeyType type() const;
  // The key's SubjectPublicKeyInfo as the library encodes it afresh.
  std::string CanonicalDer() const;

  // Checks `signature` over `data`, hashed with `digest`. For RSA keys
  // `padding` picks PKCS #1 v1.5 or PSS (MGF1 with `digest`, `salt_bytes` of
  // salt); DSA and ECDSA signatures are DER. False for a signature that
  // does not verify, an error when the check could not be made.
  Result<bool> Verify(DigestAlgorithm digest, Padding padding, int salt_bytes,
                      std::string_view data, std::string_view signature) const;

  struct State;

 private:
  friend class Certificate;
  explicit PublicKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A certificate validity time exactly as stated.
struct Asn1Time {
  bool utc = false;  // UTCTime, else GeneralizedTime
  std::string text;
};

// One attribute of a distinguished name, in the order the name gives them.
struct NameAttribute {
  std::string oid;  // dotted
  // The value as UTF-8 when it is one of the ASN.1 text string types and
  // converts; nothing otherwise.
  std::optional<std::string> text;
};

class Certificate {
 public:
  // Parses one DER certificate that must span all of `der`.
  static Result<Certificate> Parse(std::string_view der);
  ~Certificate();
  Certificate(Certificate&&) noexcept;
  Certificate& operator=(Certificate&&) noexcept;

  // The DER encoding as the library writes it back.
  std::string Der() const;
  Asn1Time NotBefore() const;
  Asn1Time NotAfter() const;
  std::vector<NameAttribute> Issuer() const;
  std::vector<NameAttribute> Subject() const;
  // The signature algorithm's dotted OID and, when its parameters are a
  // SEQUENCE, that SEQUENCE's DER (else empty).
  std::string SignatureAlgorithmOid() const;
  std::string SignatureAlgorithmParameters() const;
  // The serial number in decimal, "-" first when negative.
  Result<std::string> SerialDecimal() const;
  // The SubjectPublicKeyInfo's DER as the certificate states it.
  std::string PublicKeyInfoDer() const;
  // The certificate's key; nothing when it does not parse.
  std::optional<PublicKey> Key() const;
  // Whether an extension marked critical is one the library does not know.
  bool HasUnknownCriticalExtension() const;
  // Whether a key usage extension is present and allows neither digital
  // signatures nor non-repudiation.
  bool KeyUsageExcludesSignatures() const;

  struct State;

 private:
  friend class SignedData;
  explicit Certificate(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One SignerInfo of a SignedData.
struct SignerInfo {
  std::string digest_oid;
  std::string signature_oid;
  // The index in certificates() of the certificate the SignerInfo's issuer
  // and serial number name; nothing when none does.
  std::optional<size_t> certificate;
  bool has_signed_attributes = false;
  // The first value of the contentType signed attribute when it is an OID.
  std::optional<std::string> content_type_attribute;
  // The first value of the messageDigest signed attribute when it is an
  // OCTET STRING.
  std::optional<std::string> message_digest_attribute;
  // The signed attributes encoded as the signature covers them (a SET, DER).
  std::string signed_attributes_der;
  std::string signature;
};

class SignedData {
 public:
  // Parses a DER PKCS #7 ContentInfo that must hold a SignedData. Fails
  // with the library's reason (kind kOther) when `der` does not parse, with
  // "not a PKCS #7 SignedData" (kind kCorrupt) when it holds another type.
  static Result<SignedData> Parse(std::string_view der);
  ~SignedData();
  SignedData(SignedData&&) noexcept;
  SignedData& operator=(SignedData&&) noexcept;

  const std::vector<Certificate>& certificates() const;
  const std::vector<SignerInfo>& signers() const;
  // The dotted OID of the encapsulated content's type; empty when absent.
  const std::string& content_type() const;

  struct State;

 private:
  explicit SignedData(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct AlgorithmIdentifier {
  std::string oid;  // dotted
  bool parameters_absent_or_null = false;
};

// RSASSA-PSS-params (RFC 4055) as stated: a field absent from the encoding
// is nothing here, not its default.
struct PssParameters {
  std::optional<AlgorithmIdentifier> hash;
  std::optional<AlgorithmIdentifier> mask_generation;
  // The mask generation function's parameters when they are an
  // AlgorithmIdentifier (MGF1's hash).
  std::optional<AlgorithmIdentifier> mask_generation_hash;
  std::optional<long> salt_length;  // -1 when it does not fit
  std::optional<long> trailer_field;
};

// Parses the DER RSASSA-PSS-params `der`; nothing when it does not parse.
std::optional<PssParameters> ParsePssParameters(std::string_view der);

// The library's short name of the algorithm with the dotted `oid`
// ("SHA256", "rsaEncryption"), "UNDEF" when it knows none.
std::string AlgorithmShortName(std::string_view oid);

}  // namespace TARNWICK_CRYPTO_NS
}  // namespace support::crypto
