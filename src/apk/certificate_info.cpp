// CertificateInfo and its fill from a certificate.
#include "apk/certificate_info.h"

#include "support/base/strings.h"

#include <array>
#include <vector>

#include "apk/bytes.h"
#include "apk/crypto.h"

namespace tarnwick::apk {

using support::Fail;
using support::Result;

// Turns a DER certificate into a flat record of digests, validity times, names, signature
// algorithm and serial number, and writes that record as JSON. DescribeCertificate drives the
// work: after parsing, the times go through a text cursor, the names are flattened to one line
// each, and the algorithm's OID is mapped to a number and then to a name. A certificate that does
// not parse or a serial that cannot be converted fails the whole call, while an unreadable time
// keeps its default value and an unknown algorithm comes out as "0".
std::string CertificateTime::Rfc3339() const {
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", Year, Month, Day, Hour, Minute, Second);
  if (Nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros of the fraction, so 5000000 becomes
    // "005000000" and then "005". The check for non-zero above guarantees that the trimming loop
    // meets a digit to stop at.
    std::string frac = fmt::format("{:09}", Nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (OffsetMinutes == 0) {
    out += "Z";
  } else {
    // The sign is written separately because division would lose it for offsets under an hour: -30
    // must give "-00:30", and -30 / 60 is 0.
    int m = OffsetMinutes < 0 ? -OffsetMinutes : OffsetMinutes;
    out += fmt::format("{}{:02}:{:02}", OffsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

void CertificateInfo::WriteJson(support::json::Writer& w) const {
  w.BeginObject();
  w.Field("Md5", Md5);
  w.Field("Sha1", Sha1);
  w.Field("Sha256", Sha256);
  // Written as text rather than as a UTC instant, so that a zone offset the
  // certificate states is kept.
  w.Field("ValidFrom", ValidFrom.Rfc3339());
  w.Field("ValidTo", ValidTo.Rfc3339());
  w.Field("Issuer", Issuer);
  w.Field("Subject", Subject);
  w.Field("SignatureAlgorithm", SignatureAlgorithm);
  if (SerialNumber) {
    // The serial stays decimal text up to this point because X.509 serials can be longer than any
    // built-in integer type.
    w.Field("SerialNumber", support::json::BigInt{*SerialNumber});
  } else {
    w.Field("SerialNumber", nullptr);
  }
  w.EndObject();
}

namespace {

// A cursor over the text of a certificate time.
class TimeText {
 public:
  explicit TimeText(std::string_view text) : s_(text) {}

  // The number the next `n` characters spell, consumed; nothing (and
  // nothing consumed) when they are fewer or not all digits.
  std::optional<int> Digits(size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (s_.size() - pos_ < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  bool AtDigit() const { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  bool At(char c) const { return !AtEnd() && s_[pos_] == c; }
  // Does no bounds check of its own: callers first confirm with At or AtDigit that a character is
  // there.
  char Next() { return s_[pos_++]; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Reads the date, hours and minutes, and the seconds when they follow.
// Two-digit UTCTime years below 50 are 20xx, as RFC 5280 says. False when a
// field is missing.
bool ReadDateAndTime(TimeText& text, bool utc, CertificateTime& out) {
  auto year = text.Digits(utc ? 2 : 4);
  auto month = text.Digits(2);
  auto day = text.Digits(2);
  auto hour = text.Digits(2);
  auto minute = text.Digits(2);
  // A failed Digits call consumes nothing, so the fields after it may have read the wrong
  // characters. The joint check rejects the text before any of them is stored.
  if (!year || !month || !day || !hour || !minute) return false;
  // "49" becomes 2049 and "50" becomes 1950.
  out.Year = utc ? (*year < 50 ? 2000 + *year : 1900 + *year) : *year;
  out.Month = *month;
  out.Day = *day;
  out.Hour = *hour;
  out.Minute = *minute;
  // A digit here can only begin the seconds, since a fraction or a zone starts with another
  // character. A lone digit is an error, and absent seconds stay 0.
  if (text.AtDigit()) {
    auto second = text.Digits(2);
    if (!second) return false;
    out.Second = *second;
  }
  return true;
}

// Reads a GeneralizedTime fraction of a second (".f*" or ",f*") when one
// follows; digits beyond nanoseconds are read and dropped. False for a
// separator without digits.
bool ReadFraction(TimeText& text, CertificateTime& out) {
  if (!text.At('.') && !text.At(',')) return true;
  text.Next();
  if (!text.AtDigit()) return false;
  // The first digit counts hundreds of millions of nanoseconds, so ".25" adds 200000000 and
  // 50000000. After nine digits the integer division has brought scale to 0, and further digits
  // are consumed without changing the sum.
  for (int scale = 100000000; text.AtDigit(); scale /= 10) {
    out.Nanosecond += (text.Next() - '0') * scale;
  }
  return true;
}

// Reads the zone: "Z" or an offset "±hhmm". False when there is none: a
// local time without a zone is not a valid certificate time.
bool ReadZone(TimeText& text, CertificateTime& out) {
  if (text.At('Z')) {
    text.Next();
    return true;
  }
  if (!text.At('+') && !text.At('-')) return false;
  int sign = text.Next() == '-' ? -1 : 1;
  auto oh = text.Digits(2);
  auto om = text.Digits(2);
  if (!oh || !om) return false;
  // The sign covers hours and minutes together: "-0530" gives -(5 * 60 + 30) = -330.
  out.OffsetMinutes = sign * (*oh * 60 + *om);
  return true;
}

// Only month and day need a lower bound, because Digits cannot produce a negative number. Second
// 60 is let through for leap seconds.
bool InRange(const CertificateTime& t) {
  return t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= 31 && t.Hour <= 23 &&
         t.Minute <= 59 && t.Second <= 60;
}

// Parses UTCTime "YYMMDDHHMM[SS](Z|±hhmm)" or GeneralizedTime
// "YYYYMMDDHH[MM[SS[.f*]]](Z|±hhmm)", keeping the stated zone. Nothing for
// any other text or a field out of range.
std::optional<CertificateTime> ParseTime(const support::crypto::Asn1Time& t) {
  TimeText text(t.text);
  CertificateTime out;
  const bool utc = t.utc;
  if (!ReadDateAndTime(text, utc, out)) return std::nullopt;
  if (!utc && !ReadFraction(text, out)) return std::nullopt;
  if (!ReadZone(text, out) || !text.AtEnd() || !InRange(out)) return std::nullopt;
  return out;
}

// "C=…, ST=…, L=…, O=…, OU=…, CN=…": each present component once, the
// values of repeated attributes joined with ";" in name order, the last
// common name, values verbatim.
std::string NameText(const std::vector<support::crypto::NameAttribute>& name) {
  static constexpr std::pair<std::string_view, const char*> kOrder[] = {
      {"2.5.4.6", "C"},  {"2.5.4.8", "ST"},  {"2.5.4.7", "L"},
      {"2.5.4.10", "O"}, {"2.5.4.11", "OU"}, {"2.5.4.3", "CN"},
  };
  constexpr size_t kCommonName = std::size(kOrder) - 1;
  std::array<std::vector<std::string>, std::size(kOrder)> values;
  for (const support::crypto::NameAttribute& a : name) {
    if (!a.text) continue;
    for (size_t k = 0; k < std::size(kOrder); ++k) {
      if (kOrder[k].first == a.oid) values[k].push_back(*a.text);
    }
  }
  std::string out;
  for (size_t k = 0; k < std::size(kOrder); ++k) {
    if (values[k].empty()) continue;
    std::string joined;
    if (k == kCommonName) {
      joined = values[k].back();
    } else {
      for (size_t i = 0; i < values[k].size(); ++i) joined += (i ? ";" : "") + values[k][i];
    }
    out += fmt::format("{}={}, ", kOrder[k].second, joined);
  }
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

int PssNumber(std::string_view parameters) {
  auto pss = support::crypto::ParsePssParameters(parameters);
  if (!pss) return 0;
  // Hash, mask generation and salt length must all be stated.
  if (!pss->hash || !pss->mask_generation || !pss->salt_length ||
      !pss->hash->parameters_absent_or_null ||
      pss->mask_generation->oid != "1.2.840.113549.1.1.8" ||
      (pss->trailer_field && *pss->trailer_field != 1)) {
    return 0;
  }
  const auto& mgf_hash = pss->mask_generation_hash;
  if (!mgf_hash || mgf_hash->oid != pss->hash->oid || !mgf_hash->parameters_absent_or_null)
    return 0;
  const std::string& hash = pss->hash->oid;
  const long salt = *pss->salt_length;
  if (hash == "2.16.840.1.101.3.4.2.1" && salt == 32) return 13;
  if (hash == "2.16.840.1.101.3.4.2.2" && salt == 48) return 14;
  if (hash == "2.16.840.1.101.3.4.2.3" && salt == 64) return 15;
  return 0;
}

}  // namespace

int SignatureAlgorithmNumber(std::string_view oid, std::string_view parameters) {
  // Two different OIDs map to 3, the SHA-1 with RSA entry. The numbers must stay in step with
  // kNames in SignatureAlgorithmName.
  static constexpr std::pair<std::string_view, int> kOids[] = {
      {"1.2.840.113549.1.1.2", 1},  {"1.2.840.113549.1.1.4", 2},  {"1.2.840.113549.1.1.5", 3},
      {"1.3.14.3.2.29", 3},         {"1.2.840.113549.1.1.11", 4}, {"1.2.840.113549.1.1.12", 5},
      {"1.2.840.113549.1.1.13", 6}, {"1.2.840.10040.4.3", 7},     {"2.16.840.1.101.3.4.3.2", 8},
      {"1.2.840.10045.4.1", 9},     {"1.2.840.10045.4.3.2", 10},  {"1.2.840.10045.4.3.3", 11},
      {"1.2.840.10045.4.3.4", 12},  {"1.3.101.112", 16},
  };
  // This one OID covers every RSASSA-PSS variant and the hash is named only in the parameters, so
  // it cannot be a plain table row.
  if (oid == "1.2.840.113549.1.1.10") return PssNumber(parameters);
  for (auto [o, n] : kOids) {
    if (o == oid) return n;
  }
  return 0;
}

std::string SignatureAlgorithmName(int number) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {2, "MD5-RSA"},        {3, "SHA1-RSA"},       {4, "SHA256-RSA"},    {5, "SHA384-RSA"},
      {6, "SHA512-RSA"},     {7, "DSA-SHA1"},       {8, "DSA-SHA256"},    {9, "ECDSA-SHA1"},
      {10, "ECDSA-SHA256"},  {11, "ECDSA-SHA384"},  {12, "ECDSA-SHA512"}, {13, "SHA256-RSAPSS"},
      {14, "SHA384-RSAPSS"}, {15, "SHA512-RSAPSS"}, {16, "Ed25519"},
  };
  for (auto [n, name] : kNames) {
    if (n == number) return name;
  }
  // Numbers 0 and 1 have no entry above and come out as "0" and "1".
  return std::to_string(number);
}

Result<CertificateInfo> DescribeCertificate(std::string_view der) {
  auto cert = ParseCertificate(der);
  if (!cert) return std::unexpected(cert.error());
  using support::crypto::DigestAlgorithm;
  CertificateInfo info;
  info.Md5 = support::HexLower(support::crypto::Digest(DigestAlgorithm::kMd5, der));
  info.Sha1 = support::HexLower(support::crypto::Digest(DigestAlgorithm::kSha1, der));
  info.Sha256 = support::HexLower(support::crypto::Digest(DigestAlgorithm::kSha256, der));
  if (auto t = ParseTime(cert->NotBefore())) info.ValidFrom = *t;
  if (auto t = ParseTime(cert->NotAfter())) info.ValidTo = *t;
  info.Issuer = NameText(cert->Issuer());
  info.Subject = NameText(cert->Subject());
  info.SignatureAlgorithm = SignatureAlgorithmName(SignatureAlgorithmNumber(
      cert->SignatureAlgorithmOid(), cert->SignatureAlgorithmParameters()));
  auto serial = cert->SerialDecimal();
  if (!serial) return Fail("failed to read the certificate's serial number");
  info.SerialNumber = std::move(*serial);
  return info;
}

}  // namespace tarnwick::apk
