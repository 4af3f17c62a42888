// CertificateInfo: the summary of one X.509 certificate that packages.json
// records for every copied APK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/json/json.h"

namespace tarnwick::apk {

// A certificate validity time as the certificate states it: a calendar date
// and time with the zone offset it gives (0 for "Z").
struct CertificateTime {
  int Year = 1;
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Nanosecond = 0;
  int OffsetMinutes = 0;

  // RFC 3339: "2006-01-02T15:04:05Z", a fraction only when not whole seconds,
  // "+hh:mm"/"-hh:mm" for a non-zero offset. The zero time is
  // "0001-01-01T00:00:00Z".
  std::string Rfc3339() const;
  bool operator==(const CertificateTime&) const = default;
};

struct CertificateInfo {
  std::string Md5;  // of the DER encoding, lower-case hexadecimal
  std::string Sha1;
  std::string Sha256;
  CertificateTime ValidFrom;
  CertificateTime ValidTo;
  std::string Issuer;  // distinguished-name text form, see DistinguishedNameText
  std::string Subject;
  std::string SignatureAlgorithm;
  // Decimal text, "-" first when negative; nullopt when no certificate was read.
  std::optional<std::string> SerialNumber;

  bool operator==(const CertificateInfo&) const = default;

  // The packages.json form: an object with the field names as keys, in field
  // order; times as RFC 3339 texts, the serial as a bare JSON number or null.
  // A default-constructed record is the empty one written when no
  // certificate was read.
  void WriteJson(support::json::Writer& w) const;
};

// Fills a CertificateInfo from a DER certificate. The digests are of `der`
// exactly as given. Fails when `der` is not a certificate.
support::Result<CertificateInfo> DescribeCertificate(std::string_view der);

// The name of a signature algorithm, by its number in the table of
// SignatureAlgorithmNumber: "SHA256-RSA" and so on, else the decimal number.
std::string SignatureAlgorithmName(int number);

// The number of the signature algorithm with the dotted `oid` and DER
// `parameters` (empty when absent): 1 MD2-RSA ... 16 Ed25519, 0 when unknown.
// RSASSA-PSS counts only with MGF1 over the same hash, a salt as long as the
// hash and the default trailer.
int SignatureAlgorithmNumber(std::string_view oid, std::string_view parameters);

}  // namespace tarnwick::apk
