// minSdkVersion from binary AndroidManifest.xml, including malformed input.
#include "apk/android_manifest.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apk/zip.h"

namespace tarnwick::apk {
namespace {

// Pulls the binary manifest out of fixture APKs and checks the platform and sandbox versions
// parsed from it, then feeds damaged copies to the same parsers. If the archive does not open,
// lacks the entry or cannot be read, the helper returns an empty string, which the first test
// rejects before parsing.
std::string ManifestOf(const std::string& fixture) {
  std::ifstream in(std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/apk/fixtures" / fixture,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string apk = s.str();
  auto zip = ZipArchive::Open(apk);
  if (!zip) return {};
  const ZipEntry* e = zip->Find("AndroidManifest.xml");
  if (e == nullptr) return {};
  return zip->Read(*e).value_or("");
}

TEST(AndroidManifestTest, MinSdkVersion) {
  const std::pair<const char*, int> cases[] = {
      {"rsa-v1.apk", 14},    {"rsa-v2.apk", 24},          {"rsa-v3.apk", 28},
      {"ec-v1v2v3.apk", 21}, {"rsa-nosdk-v1v2v3.apk", 1}, {"rsa-utf8-manifest-v1v2v3.apk", 23},
  };
  for (auto [fixture, want] : cases) {
    SCOPED_TRACE(fixture);
    std::string xml = ManifestOf(fixture);
    ASSERT_FALSE(xml.empty());
    auto got = MinSdkVersionFromManifest(xml);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(TargetSandboxVersionFromManifest(xml), 1);
  }
  // The one fixture expecting 2 shows that the value is read from the manifest and is not a
  // constant 1.
  EXPECT_EQ(TargetSandboxVersionFromManifest(ManifestOf("rsa-sandbox2-v1v2.apk")), 2);
}

TEST(AndroidManifestTest, MalformedInputGivesAnError) {
  EXPECT_EQ(
      MinSdkVersionFromManifest("").error().message(),
      "unable to determine APK's minimum supported Android platform version: malformed binary "
      "resource: AndroidManifest.xml: no XML chunk in file");
  std::string xml = ManifestOf("rsa-v1.apk");
  // Every prefix, and every single-byte corruption, ends without a crash.
  for (size_t n = 0; n < xml.size(); ++n) (void)MinSdkVersionFromManifest(xml.substr(0, n));
  // Each round starts from a fresh copy, so exactly one byte is wrong, with all its bits inverted
  // (0x03 becomes 0xfc). Results are discarded because a damaged manifest may still parse.
  for (size_t i = 0; i < xml.size(); ++i) {
    std::string bad = xml;
    bad[i] = static_cast<char>(bad[i] ^ 0xff);
    (void)MinSdkVersionFromManifest(bad);
    (void)TargetSandboxVersionFromManifest(bad);
  }
}

}  // namespace
}  // namespace tarnwick::apk
