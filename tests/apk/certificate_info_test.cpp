// CertificateInfo fill: distinguished-name text, signature-algorithm names,
// serial numbers of any size and validity times, on certificates made here.
#include "apk/certificate_info.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::apk {
namespace {

// Builds self-signed certificates with OpenSSL and checks the readable record made from their DER
// bytes. A test fills in a shape, which is turned into a key, then a signed certificate, then DER
// text, and the record's fields are compared with literal strings. The algorithm tables and the
// time formatter are also called directly, for values that are awkward to produce in a real
// certificate. One test edits the finished DER by hand, because OpenSSL's own encoder writes
// serial numbers in minimal form.
struct NameEntry {
  const char* field;
  int type;  // MBSTRING_UTF8, V_ASN1_IA5STRING ...
  std::string value;
  int set = -1;  // 0 joins the previous entry's RDN (multi-valued)
};

// The defaults give a P-256 certificate with an empty subject, serial 1 and a SHA-256 signature,
// so a test sets only the fields it is about.
struct CertShape {
  std::vector<NameEntry> subject;
  std::string serial_hex = "01";
  bool negative_serial = false;
  const char* key = "EC";  // "EC", "ED448", "RSA-PSS"
  const EVP_MD* md = EVP_sha256();
};

// The caller owns the returned key and must free it. Any kind other than the two tested here falls
// through to P-256.
EVP_PKEY* Key(const char* kind) {
  if (std::string(kind) == "ED448") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
  // This makes an ordinary RSA key; what makes the signature PSS is the padding set later in
  // MakeCert.
  if (std::string(kind) == "RSA-PSS")
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// A self-signed certificate made to `shape`, as DER.
std::string MakeCert(const CertShape& shape) {
  EVP_PKEY* key = Key(shape.key);
  X509* x = X509_new();
  // X.509 versions are stored counting from zero, so 2 means version 3.
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, shape.serial_hex.c_str());
  // The hex text holds only the magnitude, so the sign is applied separately: "05" with the flag
  // set gives -5.
  BN_set_negative(bn, shape.negative_serial);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20240102030405Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20991231235959Z");
  // This points into the certificate itself, so entries added through it change the subject
  // directly and it must not be freed.
  X509_NAME* name = X509_get_subject_name(x);
  for (const NameEntry& e : shape.subject) {
    X509_NAME_add_entry_by_txt(name, e.field, e.type,
                               reinterpret_cast<const unsigned char*>(e.value.data()),
                               static_cast<int>(e.value.size()), -1, e.set);
  }
  // The issuer is copied from the subject, so this must follow the loop that fills the name. It is
  // also why the name test can expect the same text for both.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ed = std::string(shape.key) == "ED448";
  // Ed448 has its hash built in, and OpenSSL requires a null digest for it.
  EVP_DigestSignInit(ctx, &pctx, ed ? nullptr : shape.md, nullptr, key);
  // The padding can be set only after EVP_DigestSignInit has filled in pctx. That context belongs
  // to ctx and is released with it, so it has no free of its own.
  if (std::string(shape.key) == "RSA-PSS") {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  X509_sign_ctx(x, ctx);
  EVP_MD_CTX_free(ctx);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A failure here is recorded without stopping the test, and an empty record is returned so the
// caller's comparison can still run.
CertificateInfo Describe(const CertShape& shape) {
  auto info = DescribeCertificate(MakeCert(shape));
  EXPECT_TRUE(info.has_value()) << info.error().message();
  return info.value_or(CertificateInfo{});
}

TEST(CertificateInfoTest, DistinguishedNameText) {
  struct Case {
    const char* name;
    std::vector<NameEntry> subject;
    std::string want;
  };
  // The BMP value needs its explicit length of 4 because it starts with a NUL byte. The bytes 00
  // 53 00 E9 are two 16-bit characters, S and e-acute, and the second becomes the two bytes C3 A9
  // in UTF-8.
  const Case cases[] = {
      {"empty", {}, ""},
      {"fixed order whatever the name order",
       {{"CN", MBSTRING_UTF8, "Common"},
        {"O", MBSTRING_UTF8, "Org"},
        {"C", MBSTRING_UTF8, "GB"},
        {"L", MBSTRING_UTF8, "Town"},
        {"ST", MBSTRING_UTF8, "Shire"},
        {"OU", MBSTRING_UTF8, "Unit"}},
       "C=GB, ST=Shire, L=Town, O=Org, OU=Unit, CN=Common"},
      {"two organisational units joined",
       {{"OU", MBSTRING_UTF8, "First"}, {"OU", MBSTRING_UTF8, "Second"}},
       "OU=First;Second"},
      {"multi-valued RDN joined in name order",
       {{"OU", MBSTRING_UTF8, "A"}, {"OU", MBSTRING_UTF8, "B", 0}, {"OU", MBSTRING_UTF8, "C"}},
       "OU=A;B;C"},
      {"last common name wins",
       {{"CN", MBSTRING_UTF8, "one"}, {"CN", MBSTRING_UTF8, "two"}},
       "CN=two"},
      {"commas and semicolons verbatim",
       {{"O", MBSTRING_UTF8, "Acme, Inc; \"x\""}, {"CN", MBSTRING_UTF8, "a+b=c\\d"}},
       "O=Acme, Inc; \"x\", CN=a+b=c\\d"},
      {"other attributes hidden",
       {{"street", MBSTRING_UTF8, "1 Road"},
        {"postalCode", MBSTRING_UTF8, "AB1"},
        {"serialNumber", MBSTRING_ASC, "42"},
        {"emailAddress", MBSTRING_ASC, "a@b"},
        {"CN", MBSTRING_UTF8, "x"}},
       "CN=x"},
      {"UTF-8 and BMP strings as UTF-8",
       {{"O", MBSTRING_UTF8, "Caf\xc3\xa9"}, {"CN", MBSTRING_BMP, std::string("\0S\0\xe9", 4)}},
       "O=Caf\xc3\xa9, CN=S\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertShape shape;
    shape.subject = c.subject;
    CertificateInfo info = Describe(shape);
    EXPECT_EQ(info.Subject, c.want);
    EXPECT_EQ(info.Issuer, c.want);
  }
}

TEST(CertificateInfoTest, SignatureAlgorithmNames) {
  // Numbers without a name, here 0, 1 and 17, come out as their own decimal text.
  const std::pair<int, const char*> names[] = {
      {0, "0"},
      {1, "1"},
      {2, "MD5-RSA"},
      {3, "SHA1-RSA"},
      {4, "SHA256-RSA"},
      {5, "SHA384-RSA"},
      {6, "SHA512-RSA"},
      {7, "DSA-SHA1"},
      {8, "DSA-SHA256"},
      {9, "ECDSA-SHA1"},
      {10, "ECDSA-SHA256"},
      {11, "ECDSA-SHA384"},
      {12, "ECDSA-SHA512"},
      {13, "SHA256-RSAPSS"},
      {14, "SHA384-RSAPSS"},
      {15, "SHA512-RSAPSS"},
      {16, "Ed25519"},
      {17, "17"},
  };
  for (auto [n, want] : names) EXPECT_EQ(SignatureAlgorithmName(n), want) << n;

  // Two different identifiers map to 3, as SHA-1 with RSA has two in use. An identifier the table
  // does not know gives 0.
  const std::pair<const char*, int> oids[] = {
      {"1.2.840.113549.1.1.2", 1},  {"1.2.840.113549.1.1.4", 2},  {"1.2.840.113549.1.1.5", 3},
      {"1.3.14.3.2.29", 3},         {"1.2.840.113549.1.1.11", 4}, {"1.2.840.113549.1.1.12", 5},
      {"1.2.840.113549.1.1.13", 6}, {"1.2.840.10040.4.3", 7},     {"2.16.840.1.101.3.4.3.2", 8},
      {"1.2.840.10045.4.1", 9},     {"1.2.840.10045.4.3.2", 10},  {"1.2.840.10045.4.3.3", 11},
      {"1.2.840.10045.4.3.4", 12},  {"1.3.101.112", 16},          {"1.3.101.113", 0},
      {"1.2.840.113549.1.1.10", 0},  // PSS without parameters
  };
  for (auto [oid, want] : oids) EXPECT_EQ(SignatureAlgorithmNumber(oid, ""), want) << oid;

  struct Case {
    const char* name;
    const char* key;
    const EVP_MD* md;
    const char* want;
  };
  // The PSS identifier alone gives 0 above, so these PSS names can come only from the parameters
  // stored in the certificate. Ed448 ends as number 0 and so as the text "0".
  const Case certs[] = {
      {"ECDSA SHA-256", "EC", EVP_sha256(), "ECDSA-SHA256"},
      {"ECDSA SHA-384", "EC", EVP_sha384(), "ECDSA-SHA384"},
      {"RSASSA-PSS SHA-256", "RSA-PSS", EVP_sha256(), "SHA256-RSAPSS"},
      {"RSASSA-PSS SHA-512", "RSA-PSS", EVP_sha512(), "SHA512-RSAPSS"},
      {"unknown to the parser: Ed448", "ED448", nullptr, "0"},
  };
  for (const Case& c : certs) {
    SCOPED_TRACE(c.name);
    CertShape shape;
    shape.key = c.key;
    shape.md = c.md;
    EXPECT_EQ(Describe(shape).SignatureAlgorithm, c.want);
  }
}

TEST(CertificateInfoTest, SerialNumbersOfAnySize) {
  struct Case {
    std::string hex;
    bool negative;
    std::string want;
  };
  // The sizes step past the integer types: the second value is the largest signed 64-bit number,
  // the third the largest unsigned one, and the fourth needs 129 bits.
  const Case cases[] = {
      {"01", false, "1"},
      {"7FFFFFFFFFFFFFFF", false, "9223372036854775807"},
      {"FFFFFFFFFFFFFFFF", false, "18446744073709551615"},
      {"0123456789ABCDEF0123456789ABCDEF01", false, "387165715252267757836693082728079159041"},
      {"05", true, "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    CertShape shape;
    shape.serial_hex = c.hex;
    shape.negative_serial = c.negative;
    EXPECT_EQ(Describe(shape).SerialNumber, c.want);
  }
}

// Old tools wrote serial numbers with a redundant leading zero byte, which
// OpenSSL refuses; the certificate is still read, and digested as stored.
TEST(CertificateInfoTest, NonMinimalSerialIsReadAndDigestedAsStored) {
  CertShape shape;
  shape.key = "RSA-PSS";              // large enough for two-byte lengths
  std::string der = MakeCert(shape);  // serial 1, DER "02 01 01" after the version
  // 30 82 opens a SEQUENCE whose length takes two bytes. The outer length is therefore at offsets
  // 2 and 3 and the inner one at 6 and 7, which the patching below relies on.
  ASSERT_EQ(der.substr(0, 2), "\x30\x82");
  ASSERT_EQ(der.substr(4, 2), "\x30\x82");
  ASSERT_EQ(der.substr(8, 8), std::string("\xa0\x03\x02\x01\x02\x02\x01\x01", 8));
  // Bytes 0 to 12 are the two headers and the version, and bytes 13 to 15 are the serial 02 01 01.
  // Replacing those three with 02 02 00 01 keeps the value 1 but adds one byte.
  std::string padded = der.substr(0, 13) + std::string("\x02\x02\x00\x01", 4) + der.substr(16);
  for (size_t at : {size_t{2}, size_t{6}}) {  // both enclosing lengths grow by one
    // The two bytes are joined before adding so that a carry is kept: 01 FF becomes 02 00.
    unsigned len =
        static_cast<unsigned char>(padded[at]) << 8 | static_cast<unsigned char>(padded[at + 1]);
    ++len;
    padded[at] = static_cast<char>(len >> 8);
    padded[at + 1] = static_cast<char>(len & 0xff);
  }
  auto p = reinterpret_cast<const unsigned char*>(padded.data());
  X509* strict = d2i_X509(nullptr, &p, static_cast<long>(padded.size()));
  EXPECT_EQ(strict, nullptr);  // what the repair is for
  X509_free(strict);

  auto info = DescribeCertificate(padded);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->SerialNumber, "1");
  unsigned char md[32];
  // The expected digest covers the padded bytes, so hashing a repaired copy instead would fail
  // here.
  EVP_Digest(padded.data(), padded.size(), md, nullptr, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(info->Sha256, hex);
}

TEST(CertificateInfoTest, DigestsAndTimes) {
  std::string der = MakeCert(CertShape());
  auto info = DescribeCertificate(der);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Md5.size(), 32u);
  EXPECT_EQ(info->Sha1.size(), 40u);
  EXPECT_EQ(info->Sha256.size(), 64u);
  EXPECT_EQ(info->ValidFrom.Rfc3339(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(info->ValidTo.Rfc3339(), "2099-12-31T23:59:59Z");
  EXPECT_EQ(CertificateTime{}.Rfc3339(), "0001-01-01T00:00:00Z");
  // Trailing zeros of the fraction are dropped, so 250000000 nanoseconds print as .25, and an
  // offset of -90 minutes prints as -01:30. Month and day keep their default of 1.
  EXPECT_EQ(
      (CertificateTime{.Year = 2001, .Nanosecond = 250000000, .OffsetMinutes = -90}).Rfc3339(),
      "2001-01-01T00:00:00.25-01:30");
  // Input one byte short must be refused, as must empty input.
  EXPECT_FALSE(DescribeCertificate(der.substr(0, der.size() - 1)).has_value());
  EXPECT_FALSE(DescribeCertificate("").has_value());
}

}  // namespace
}  // namespace tarnwick::apk
