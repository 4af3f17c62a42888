// VerifyCertificate against apksigner's recorded verdicts on the fixtures,
// the four outcomes, the trusted list and an every-prefix truncation sweep.
#include "apk/verify_certificate.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/system_texts.h"

namespace tarnwick::apk {
namespace {

// Runs the verifier over APK fixtures and compares its verdict, error and certificate with
// recorded apksigner output, a table of expected certificates and fixed texts. ReadPeer and
// SignedWith turn the recordings into values, both through ReadFile, and the fixture sweep joins
// them by file name. Other tests cover the list of trusted certificates, which
// ScopedTrustedCertificate extends for the length of a scope, and input cut short at each length.
// The last test builds its own APK and asks the installed apksigner directly.
const std::filesystem::path kFixtures =
    std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/apk/fixtures";

// A file that cannot be opened yields an empty string, not an error, so callers that depend on the
// content check for it: the fixture sweep through the table's size, the prefix test through
// ASSERT_FALSE.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What apksigner said about one fixture.
struct Peer {
  // Stays false unless the recording has the line "exit: 0", so a missing recording counts as a
  // rejection.
  bool verified = false;
  std::map<std::string, std::string> digests;  // "SHA-256" -> hex, for signer #1
};

// Picks the exit line and the digest lines of signer #1 out of a recording. In "Signer #1
// certificate SHA-256 digest: ab12" the prefix is 22 characters and " digest: " starts at 29, so
// the key is the 7 characters "SHA-256" and the value starts at 29 + 9 = 38.
Peer ReadPeer(const std::filesystem::path& apk) {
  Peer peer;
  std::istringstream in(ReadFile(apk.string() + ".apksigner.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "exit: 0") peer.verified = true;
    const std::string prefix = "Signer #1 certificate ";
    if (line.starts_with(prefix) && line.find(" digest: ") != std::string::npos) {
      std::string alg = line.substr(prefix.size(), line.find(" digest: ") - prefix.size());
      peer.digests[alg] = line.substr(line.find(" digest: ") + 9);
    }
  }
  return peer;
}

// Maps a fixture's name to the SHA-256 of the certificate expected from it, or to "-" where none
// is expected. Blank lines and lines starting with "#" are skipped, and the last row wins if a
// name is repeated.
std::map<std::string, std::string> SignedWith() {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(kFixtures / "signed-with.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Each row needs its tab: without one, npos + 1 wraps to 0 and the whole line becomes both
    // name and value.
    out[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
  }
  return out;
}

TEST(VerifyCertificateTest, AgreesWithApksignerOnEveryFixture) {
  auto signed_with = SignedWith();
  // Guards against a missing or shortened table, with which the loop would pass while checking
  // little or nothing. Adding a fixture row means raising this number.
  ASSERT_EQ(signed_with.size(), 22u);
  for (const auto& [name, cert_sha256] : signed_with) {
    SCOPED_TRACE(name);
    Peer peer = ReadPeer(kFixtures / name);
    // "deviation-" fixtures are where apksigner accepts what the platform
    // rejects; there the verdict is the opposite of apksigner's.
    const bool want = name.starts_with("deviation-") ? !peer.verified : peer.verified;
    CertificateCheck got = VerifyCertificate((kFixtures / name).string());
    EXPECT_EQ(got.verified, want) << (got.error ? got.error->message() : "no error");
    EXPECT_EQ(got.error.has_value(), !want);
    if (cert_sha256 == "-") {
      EXPECT_FALSE(got.certificate.has_value());
      continue;
    }
    // Required even where the verdict is a failure: a rejected APK can still show whose
    // certificate it carries.
    ASSERT_TRUE(got.certificate.has_value());
    EXPECT_EQ(got.certificate->Sha256, cert_sha256);
    // Digests are compared only where apksigner accepted the file. That includes the "deviation-"
    // fixtures, since the test is on apksigner's verdict and not on want.
    if (peer.verified) {
      ASSERT_TRUE(peer.digests.contains("SHA-256"));
      EXPECT_EQ(got.certificate->Sha256, peer.digests["SHA-256"]);
      EXPECT_EQ(got.certificate->Sha1, peer.digests["SHA-1"]);
      EXPECT_EQ(got.certificate->Md5, peer.digests["MD5"]);
    }
  }
}

TEST(VerifyCertificateTest, FourOutcomes) {
  struct Case {
    const char* name;
    std::string path;
    bool verified;
    bool certificate;
    std::string error;  // exact text, or empty for none
  };
  const Case cases[] = {
      {"unreadable: not a zip", (kFixtures / "not-a-zip.apk").string(), false, false,
       "malformed APK: not a ZIP archive"},
      {"unreadable: missing file", (kFixtures / "no-such.apk").string(), false, false,
       "open " + (kFixtures / "no-such.apk").string() + ": " + testing_support::NoSuchFileText()},
      {"no certificate", (kFixtures / "unsigned.apk").string(), false, false,
       "no certificate found"},
      {"certificate, not verified", (kFixtures / "broken-v1-modified-entry.apk").string(), false,
       true,
       "SHA-1 digest of res/raw/stored.bin does not match the digest specified in "
       "META-INF/MANIFEST.MF"},
      {"verified", (kFixtures / "rsa-v1v2v3.apk").string(), true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateCheck got = VerifyCertificate(c.path);
    EXPECT_EQ(got.verified, c.verified);
    EXPECT_EQ(got.certificate.has_value(), c.certificate);
    // An absent error is compared as empty text, so the "verified" row also proves that no error
    // was set.
    EXPECT_EQ(got.error ? got.error->message() : "", c.error);
  }
}

TEST(VerifyCertificateTest, NamedCertificateSummary) {
  CertificateCheck got = VerifyCertificate((kFixtures / "named-v1v2v3.apk").string());
  ASSERT_TRUE(got.verified);
  const CertificateInfo& c = *got.certificate;
  // Pieces such as "Upper" and "Ltd." follow a comma without a key of their own, so this text
  // cannot be split at ", " into key and value pairs.
  const std::string dn =
      "C=GB, ST=Kent, L=Tarnwick, Upper, O=Evidence, Ltd., OU=Unit One;Unit Two; B, CN=Last CN";
  EXPECT_EQ(c.Subject, dn);
  EXPECT_EQ(c.Issuer, dn);
  EXPECT_EQ(c.SignatureAlgorithm, "SHA256-RSA");
  EXPECT_EQ(c.SerialNumber, "41593685103071295654072374467043373436511");  // wider than 64 bits
}

TEST(VerifyCertificateTest, RotatedKeyReportsTheNewestSigner) {
  CertificateCheck rotated = VerifyCertificate((kFixtures / "rsa-rotated-v1v2v3.apk").string());
  ASSERT_TRUE(rotated.verified);
  EXPECT_EQ(rotated.certificate->Subject, "C=GB, O=Tarnwick Tests, CN=Fixture RSA Rotated");
}

TEST(ValidCertificatesTest, HoldsTheBuiltInListAndTheTestSeam) {
  const std::vector<std::string> built_in = {"9741a0f330dc2e8619b76a2597f308c37dbe30a2",
                                             "d6a6dced4a85f24204bf9505ccc1fce114cadb32",
                                             "a342c54603e6f4eca5090b719ecd5fbff6a5c700"};
  // Compares vectors, so the order of the entries counts as well as their values.
  EXPECT_EQ(ValidCertificates(), built_in);
  CertificateCheck got = VerifyCertificate((kFixtures / "rsa-v1v2v3.apk").string());
  ASSERT_TRUE(got.verified);
  EXPECT_FALSE(IsTrustedCertificate(*got.certificate));
  {
    // Lists the digest until the closing brace: 3 built-in entries become 4, and the check after
    // the block proves the entry is gone again.
    ScopedTrustedCertificate trust(got.certificate->Sha1);
    EXPECT_TRUE(IsTrustedCertificate(*got.certificate));
    EXPECT_EQ(ValidCertificates().size(), 4u);
    // Changes a copy, so the original record still serves for the check after the block. The
    // digest must contain a letter for upper case to make a difference.
    CertificateInfo upper = *got.certificate;
    for (char& ch : upper.Sha1)
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(IsTrustedCertificate(upper));  // byte for byte: case matters
  }
  EXPECT_FALSE(IsTrustedCertificate(*got.certificate));
}

// A listed certificate on an APK that does not verify is not trusted.
TEST(ValidCertificatesTest, ListedCertificateOfABrokenApkIsNotTrusted) {
  CertificateCheck broken = VerifyCertificate((kFixtures / "broken-flipped-byte.apk").string());
  ASSERT_FALSE(broken.verified);
  ASSERT_TRUE(broken.certificate.has_value());
  ScopedTrustedCertificate trust(broken.certificate->Sha1);
  // The overload for a CertificateInfo looks only at the list, while the one for a
  // CertificateCheck also needs a verified APK. The same digest therefore gives true here and
  // false on the next line.
  EXPECT_TRUE(IsTrustedCertificate(*broken.certificate));
  EXPECT_FALSE(IsTrustedCertificate(broken));
  CertificateCheck good = VerifyCertificate((kFixtures / "rsa-v1v2v3.apk").string());
  EXPECT_TRUE(IsTrustedCertificate(good));  // same key, so the same certificate
}

// Every proper prefix of a signed APK must fail cleanly, never crash or hang.
TEST(VerifyCertificateTest, EveryPrefixFailsCleanly) {
  const std::string apk = ReadFile(kFixtures / "rsa-v2.apk");
  ASSERT_FALSE(apk.empty());
  // Starts at the empty input and stops one byte short of the whole file. The verifier runs once
  // per byte of the APK, so a larger fixture makes this test slower.
  for (size_t n = 0; n < apk.size(); ++n) {
    CertificateCheck got = VerifyCertificateBytes(std::string_view(apk).substr(0, n));
    ASSERT_FALSE(got.verified) << n;
    ASSERT_TRUE(got.error.has_value()) << n;
  }
  // The whole file must pass, or the failures above could have a cause other than the cut.
  EXPECT_TRUE(VerifyCertificateBytes(apk).verified);
}

}  // namespace
}  // namespace tarnwick::apk

namespace tarnwick::apk {
namespace {

// An APK large enough for the digests to be spread over threads, made and
// judged by apksigner at test time.
TEST(VerifyCertificateTest, LargeApkAgreesWithApksigner) {
  if (std::system("command -v apksigner >/dev/null && command -v keytool >/dev/null") != 0) {
    GTEST_SKIP() << "apksigner or keytool is not installed";
  }
  // The process id keeps test processes that run at the same time out of each other's folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("apk-large-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A failed ASSERT returns before remove_all and leaves the folder behind; this trace tells where
  // to find it.
  SCOPED_TRACE("temp folder " + dir.string());
  const std::filesystem::path apk = dir / "large.apk";
  const std::string make = std::string(TARNWICK_SOURCE_DIR) + "/scripts/make-apk-fixtures --big '" +
                           apk.string() + "' 12";
  ASSERT_EQ(std::system(make.c_str()), 0);
  CertificateCheck good = VerifyCertificate(apk.string());
  EXPECT_TRUE(good.verified) << (good.error ? good.error->message() : "");

  std::string bytes = ReadFile(apk);
  bytes[bytes.size() / 2] ^= 0x01;  // inside some entry's data
  const std::filesystem::path bad = dir / "flipped.apk";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before either verifier reads it.
  std::ofstream(bad, std::ios::binary) << bytes;
  CertificateCheck got = VerifyCertificate(bad.string());
  bool peer = std::system(("apksigner verify '" + bad.string() + "' >/dev/null 2>&1").c_str()) == 0;
  // The expected verdict is whatever apksigner says about the changed file, not a fixed false.
  EXPECT_EQ(got.verified, peer);
  EXPECT_TRUE(got.certificate.has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::apk
