// The packages.json form of CertificateInfo, and apkcert's output.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "apk/certificate_info.h"
#include "support/json/json.h"
#include "testing/certificate_json.h"
#include "testing/run_binary.h"

namespace tarnwick::apk {
namespace {

// Checks two texts character for character: the JSON that Marshal makes of a CertificateInfo, and
// what the built apkcert program prints for a file that is no ZIP archive. Both tests take the
// form of an unfilled record from EmptyCertificateJson, with 0 where the record stands alone and 1
// where it sits inside apkcert's object.
TEST(CertificateJsonTest, EmptyAndFilledRecords) {
  CertificateInfo filled;
  filled.Md5 = "m";
  filled.Sha1 = "s1";
  filled.Sha256 = "s256";
  // Second 60 must come through as written, not roll over into March 1. The last number is the
  // zone offset in minutes, and 0 prints as "Z".
  filled.ValidFrom = {2024, 2, 29, 23, 59, 60, 0, 0};
  // 500000000 nanoseconds print as ".5" with the trailing zeros dropped, and 330 minutes print as
  // "+05:30".
  filled.ValidTo = {2049, 12, 31, 1, 2, 3, 500000000, 330};
  filled.Issuer = "O=A&B <x>";
  filled.Subject = "CN=\"q\"";
  filled.SignatureAlgorithm = "0";
  // Thirty digits do not fit in 64 bits, yet the value must appear as a bare JSON number with
  // every digit kept.
  filled.SerialNumber = "-123456789012345678901234567890";
  struct Case {
    const char* name;
    CertificateInfo info;
    std::string want;
  };
  const Case cases[] = {
      {"empty record", CertificateInfo{}, testing_support::EmptyCertificateJson(0)},
      {"filled record", filled,
       "{\n"
       "    \"Md5\": \"m\",\n"
       "    \"Sha1\": \"s1\",\n"
       "    \"Sha256\": \"s256\",\n"
       "    \"ValidFrom\": \"2024-02-29T23:59:60Z\",\n"
       "    \"ValidTo\": \"2049-12-31T01:02:03.5+05:30\",\n"
       "    \"Issuer\": \"O=A\\u0026B \\u003cx\\u003e\",\n"
       "    \"Subject\": \"CN=\\\"q\\\"\",\n"
       "    \"SignatureAlgorithm\": \"0\",\n"
       "    \"SerialNumber\": -123456789012345678901234567890\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = support::json::Marshal(c.info, 4);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

#ifdef _WIN32
constexpr char kExeSuffix[] = ".exe";
#else
constexpr char kExeSuffix[] = "";
#endif

TEST(ApkcertTest, PrintsOneObjectPerFileAndFailsUnlessAllVerify) {
  const std::string exe = std::string(TARNWICK_BINARY_DIR) + "/tools/apkcert/apkcert" + kExeSuffix;
  // A build without the tool skips this test instead of failing it.
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "apkcert not built at " << exe;
  const std::string file = std::string(TARNWICK_SOURCE_DIR) + "/tests/apk/fixtures/not-a-zip.apk";
  testing_support::RunResult run = testing_support::RunBinary(exe, {file});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  std::string out = run.out;
#ifdef _WIN32
  // The C runtime writes standard output in text mode there: CR LF.
  for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
#endif
  EXPECT_EQ(out,
            "{\n"
            "    \"file\": \"" +
                file +
                "\",\n"
                "    \"verified\": false,\n"
                "    \"error\": \"malformed APK: not a ZIP archive\",\n"
                "    \"certificate\": " +
                testing_support::EmptyCertificateJson(1) + "\n}\n");
}

}  // namespace
}  // namespace tarnwick::apk
