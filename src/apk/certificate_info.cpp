// CertificateInfo and its fill from a certificate.
#include "apk/certificate_info.h"

#include "support/base/strings.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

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
  // Only a view of the ASN1_TIME's bytes is kept, so the certificate that owns them must outlive
  // the cursor.
  explicit TimeText(const ASN1_TIME* t)
      : s_(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
           static_cast<size_t>(ASN1_STRING_length(t))) {}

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
std::optional<CertificateTime> ParseTime(const ASN1_TIME* t) {
  TimeText text(t);
  CertificateTime out;
  const bool utc = ASN1_STRING_type(t) == V_ASN1_UTCTIME;
  if (!ReadDateAndTime(text, utc, out)) return std::nullopt;
  // UTCTime has no fraction, so none is read for it, and a "." after its seconds then fails in
  // ReadZone.
  if (!utc && !ReadFraction(text, out)) return std::nullopt;
  if (!ReadZone(text, out) || !text.AtEnd() || !InRange(out)) return std::nullopt;
  return out;
}

// NameText leaves out values of any other type, such as a BIT STRING, instead of converting them.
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

// "C=…, ST=…, L=…, O=…, OU=…, CN=…": each present component once, the
// values of repeated attributes joined with ";" in name order, the last
// common name, values verbatim.
std::string NameText(const X509_NAME* name) {
  // The order of this table is the order of the output, and `values` is indexed in parallel with
  // it. Attributes not listed here are dropped.
  static constexpr std::pair<int, const char*> kOrder[] = {
      {NID_countryName, "C"},      {NID_stateOrProvinceName, "ST"},    {NID_localityName, "L"},
      {NID_organizationName, "O"}, {NID_organizationalUnitName, "OU"}, {NID_commonName, "CN"},
  };
  std::array<std::vector<std::string>, std::size(kOrder)> values;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    if (!IsTextString(ASN1_STRING_type(v))) continue;
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the buffer and returns its length, or a negative number with nothing to
    // free. Copying by length keeps any NUL bytes inside the value.
    int len = ASN1_STRING_to_UTF8(&utf8, v);
    if (len < 0) continue;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    for (size_t k = 0; k < std::size(kOrder); ++k) {
      if (kOrder[k].first == nid) values[k].push_back(text);
    }
  }
  std::string out;
  for (size_t k = 0; k < std::size(kOrder); ++k) {
    if (values[k].empty()) continue;
    std::string joined;
    if (kOrder[k].first == NID_commonName) {
      joined = values[k].back();
    } else {
      // Two units "a" and "b" give "OU=a;b", whereas two common names "a" and "b" give just
      // "CN=b".
      for (size_t i = 0; i < values[k].size(); ++i) joined += (i ? ";" : "") + values[k][i];
    }
    out += fmt::format("{}={}, ", kOrder[k].second, joined);
  }
  // Cuts the final ", ". Without the check for empty, a name with no listed component would make
  // the size wrap.
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument asks for the dotted form even when OpenSSL knows a name for the OID, because
  // SignatureAlgorithmNumber compares dotted text. The return value is the full length needed, so
  // a result of 128 or more means the text was cut, and it is discarded so that a partial OID is
  // not looked up.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return buf;
}

// Whether an AlgorithmIdentifier parameter is absent or NULL.
bool AbsentOrNull(const ASN1_TYPE* p) {
  return p == nullptr || p->type == V_ASN1_NULL;
}

// Decodes RSASSA-PSS parameters and returns 13, 14 or 15 for SHA-256, SHA-384 or SHA-512, or 0 for
// any other combination. An omitted field stands for a SHA-1 based default in the standard, which
// matches none of the three, so omission also gives 0.
int PssNumber(std::string_view parameters) {
  // The d2i functions advance the pointer they are given, so they get a local copy here and again
  // for `q` below.
  auto p = reinterpret_cast<const unsigned char*>(parameters.data());
  RSA_PSS_PARAMS* pss = d2i_RSA_PSS_PARAMS(nullptr, &p, static_cast<long>(parameters.size()));
  if (pss == nullptr) return 0;
  int result = 0;
  // Hash, mask generation and salt length must all be stated.
  if (pss->hashAlgorithm != nullptr && pss->maskGenAlgorithm != nullptr &&
      pss->saltLength != nullptr && AbsentOrNull(pss->hashAlgorithm->parameter) &&
      OBJ_obj2nid(pss->maskGenAlgorithm->algorithm) == NID_mgf1 &&
      (pss->trailerField == nullptr || ASN1_INTEGER_get(pss->trailerField) == 1)) {
    X509_ALGOR* mgf_hash = nullptr;
    const ASN1_TYPE* mp = pss->maskGenAlgorithm->parameter;
    if (mp != nullptr && mp->type == V_ASN1_SEQUENCE) {
      const unsigned char* q = mp->value.sequence->data;
      // The parameter of MGF1 is itself an encoded AlgorithmIdentifier and needs a second decode.
      // mgf_hash stays null when that fails, which the test below rejects and X509_ALGOR_free
      // accepts.
      mgf_hash = d2i_X509_ALGOR(nullptr, &q, mp->value.sequence->length);
    }
    int hash = OBJ_obj2nid(pss->hashAlgorithm->algorithm);
    if (mgf_hash != nullptr && OBJ_obj2nid(mgf_hash->algorithm) == hash &&
        AbsentOrNull(mgf_hash->parameter)) {
      long salt = ASN1_INTEGER_get(pss->saltLength);
      // The salt must equal the digest length in bytes, so SHA-256 with a 20-byte salt stays 0.
      if (hash == NID_sha256 && salt == 32) result = 13;
      if (hash == NID_sha384 && salt == 48) result = 14;
      if (hash == NID_sha512 && salt == 64) result = 15;
    }
    X509_ALGOR_free(mgf_hash);
  }
  RSA_PSS_PARAMS_free(pss);
  return result;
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
  // `x` is borrowed from `cert`, as are the names, times and algorithm read through it below, so
  // none of them is freed here.
  X509* x = cert->get();
  CertificateInfo info;
  info.Md5 = support::HexLower(Digest(EVP_md5(), der));
  info.Sha1 = support::HexLower(Digest(EVP_sha1(), der));
  info.Sha256 = support::HexLower(Digest(EVP_sha256(), der));
  if (auto t = ParseTime(X509_get0_notBefore(x))) info.ValidFrom = *t;
  if (auto t = ParseTime(X509_get0_notAfter(x))) info.ValidTo = *t;
  info.Issuer = NameText(X509_get_issuer_name(x));
  info.Subject = NameText(X509_get_subject_name(x));

  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, x);
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  std::string params;
  // For a SEQUENCE the string holds the complete encoding, tag and length included, which is the
  // form PssNumber decodes. With absent, NULL or other parameters, `params` stays empty.
  if (ptype == V_ASN1_SEQUENCE && pval != nullptr) {
    auto seq = static_cast<const ASN1_STRING*>(pval);
    params.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(seq)),
                  static_cast<size_t>(ASN1_STRING_length(seq)));
  }
  info.SignatureAlgorithm = SignatureAlgorithmName(SignatureAlgorithmNumber(OidText(oid), params));

  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn == nullptr) return Fail("failed to read the certificate's serial number");
  char* dec = BN_bn2dec(bn);
  // Both the BIGNUM and the decimal text belong to this function. Freeing the BIGNUM before
  // testing `dec` releases it on the failure path too.
  BN_free(bn);
  if (dec == nullptr) return Fail("failed to read the certificate's serial number");
  info.SerialNumber = dec;
  OPENSSL_free(dec);
  return info;
}

}  // namespace tarnwick::apk
