// The packages module: copy names, the menus, the copies with their
// certificate verdicts and deletion, and packages.json, in normal and
// streaming mode against the simulated packages phone.
#include "modules/packages.h"
#include "modules/modules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/streaming_puller.h"
#include "adb/adb.h"
#include "apk/verify_certificate.h"
#include "testing/archive_tools.h"
#include "testing/log_capture.h"

namespace tarnwick::modules {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_archive::ReadFile;
using testing_support::LogCapture;
using testing_support::TempDir;

const std::string kSource = TARNWICK_SOURCE_DIR;
const std::string kSimBin = kSource + "/tests/simulator/bin";
const std::string kProfiles = kSource + "/tests/simulator/profiles/";
const std::string kSigned = "org.fenwick.signed_org.fenwick.signed-dHJ1c3Q";

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(PackageNamesTest, ExtractFileName) {
  const std::pair<std::string, std::string> ok[] = {
      {"/data/app/~~c2lnbmVk==/org.x-dHJ1c3Q==/base.apk", "_org.x-dHJ1c3Q"},
      {"/data/app/~~c2lnbmVk==/org.x-dHJ1c3Q==/split_config.en.apk", "_org.x-dHJ1c3Q"},
      {"/data/app/org.x-1==/base.apk", "_base"},
      {"/data/app/org.x-1==/base.apk.apk", "_base.apk"},
      {"/data/app/a==/x.apkfoo.apk==/y", "_xfoo.apk"},
      {"/system/app/Clock/Clock.apk", ""},
      {"/data/app/org.x-1/base.apk", ""},
      {"/data/app/a==/.apk", ""},
      {"/data/app/a==/", ""},
      {"/data/app/a==/sub/dir==/x", "_sub/dir"},
  };
  for (const auto& [path, suffix] : ok) {
    SCOPED_TRACE(path);
    auto got = extractFileName(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, suffix);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"/data/app/~~a==/..==/base.apk", "non-local APK path component: \"..\""},
      {"/data/app/~~a==/../../x==/base.apk", "non-local APK path component: \"../../x\""},
      {"/data/app/a==//etc/x.apk", "non-local APK path component: \"/etc/x\""},
      {"/data/app/a==/x/../../y", "non-local APK path component: \"x/../../y\""},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path);
    auto got = extractFileName(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(PackageNamesTest, CopyAndEntryNames) {
  TempDir dir;
  Packages packages;
  ASSERT_TRUE(packages.InitStorage(dir.path()));
  const std::string apks = dir / "apks";
  for (const char* taken : {"org.x_base.apk", "org.x_base_1.apk", "org.y.apk"}) {
    testing_archive::WriteFile(apks + "/" + taken, "x");
  }
  fs::create_symlink("/nowhere", apks + "/org.z.apk");  // a dangling link is taken too
  struct Case {
    std::string package, remote, copy, entry;
  };
  const Case cases[] = {
      {"org.x", "/data/app/org.x-1==/base.apk", apks + "/org.x_base_2.apk", "apks/org.x_base.apk"},
      {"org.y", "/system/app/Y/Y.apk", apks + "/org.y_1.apk", "apks/org.y.apk"},
      {"org.z", "/system/app/Z/Z.apk", apks + "/org.z_1.apk", "apks/org.z.apk"},
      {"org.w", "/data/app/~~a==/org.w-b==/split.apk", apks + "/org.w_org.w-b.apk",
       "apks/org.w_org.w-b.apk"},
      {"it's a name", "/data/app/x y/base.apk", apks + "/it's a name.apk", "apks/it's a name.apk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    auto copy = packages.getPathToLocalCopy(c.package, c.remote);
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_EQ(*copy, c.copy);
    auto entry = packages.generateZipPath(c.package, c.remote);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(*entry, c.entry);
  }
  struct Refusal {
    std::string package, remote, copy_error, entry_error;
  };
  const Refusal refusals[] = {
      {"../../escape", "/system/app/E/E.apk", "non-local APK basename: \"../../escape.apk\"",
       "non-local zip entry basename: \"../../escape.apk\""},
      {"/etc/cron.d/x", "/system/app/E/E.apk", "non-local APK basename: \"/etc/cron.d/x.apk\"",
       "non-local zip entry basename: \"/etc/cron.d/x.apk\""},
      {"a/../../b", "/data/app/x==/.apk", "non-local APK basename: \"a/../../b.apk\"",
       "non-local zip entry basename: \"a/../../b.apk\""},
      {"org.x", "/data/app/~~a==/..==/base.apk", "non-local APK path component: \"..\"",
       "non-local APK path component: \"..\""},
      {std::string("org.x\0/../../y", 14), "/system/app/E/E.apk",
       "non-local APK basename: \"org.x\\x00/../../y.apk\"",
       "non-local zip entry basename: \"org.x\\x00/../../y.apk\""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.package);
    auto copy = packages.getPathToLocalCopy(r.package, r.remote);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), r.copy_error);
    auto entry = packages.generateZipPath(r.package, r.remote);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(), r.entry_error);
  }
  // A name the host cannot decide on ends the search with an error.
  auto too_long = packages.getPathToLocalCopy(std::string(300, 'a'), "/system/app/A/A.apk");
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message(), HasSubstr("cannot check APK copy name"));
  EXPECT_THAT(too_long.error().message(), HasSubstr("file name too long"));
}

TEST(PackageNamesTest, InitStorage) {
  TempDir dir;
  Packages packages;
  ASSERT_TRUE(packages.InitStorage(dir.path()));
  EXPECT_EQ(packages.StoragePath, dir.path());
  EXPECT_EQ(packages.ApksPath, dir / "apks");
  EXPECT_TRUE(fs::is_directory(dir / "apks"));
  EXPECT_TRUE(packages.InitStorage(dir.path())) << "an existing folder is accepted";

  Packages nowhere;
  ASSERT_TRUE(nowhere.InitStorage(""));
  EXPECT_EQ(nowhere.ApksPath, "apks");
  EXPECT_FALSE(fs::exists("apks"));

  testing_archive::WriteFile(dir / "file", "x");
  Packages blocked;
  auto status = blocked.InitStorage(dir / "file");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to create apks folder: mkdir " + dir / "file/apks" + ": not a directory");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "reused");
  fs::create_directory_symlink(dir / "elsewhere", dir / "reused/apks");
  status = blocked.InitStorage(dir / "reused");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to create apks folder: mkdir " + dir / "reused/apks" +
                                          ": symbolic link not followed");
  EXPECT_EQ(NewPackages()->Name(), "packages");
}

// Feeds `text` to standard input for the menus while it lives.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~ScopedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// The module against the packages phone (tests/simulator/profiles/packages.json).
class PackagesModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (kSimBin + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TARNWICK_SIM_STATE", (dir_ / "state").c_str(), 1);
    ::setenv("TARNWICK_SIM_PROFILE", (kProfiles + "packages.json").c_str(), 1);
    adb::ADB client;
    client.ExePath = kSimBin + "/adb";
    adb::SetClient(client);
    fs::create_directories(dir_ / "acq");
    acquisition_.StoragePath = dir_ / "acq";
    ASSERT_TRUE(module_.InitStorage(acquisition_.StoragePath));
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("TARNWICK_SIM_STATE");
    ::unsetenv("TARNWICK_SIM_PROFILE");
    adb::SetClient(adb::ADB());
  }
  support::Status Run(const std::string& answers, bool fast = false) {
    ScopedStdin in(answers);
    return module_.Run(acquisition_, fast);
  }
  static std::string Fixture(const std::string& name) {
    return kSource + "/tests/apk/fixtures/" + name;
  }
  // The SHA-1 of the certificate that signed the RSA fixtures.
  static std::string RsaCertificateSha1() {
    apk::CertificateCheck check = apk::VerifyCertificate(Fixture("rsa-v1v2v3.apk"));
    EXPECT_TRUE(check.certificate);
    return check.certificate ? check.certificate->Sha1 : "";
  }
  std::string Golden(const std::string& name) {
    return ReadFile(kSource + "/tests/modules/golden/" + name);
  }

  TempDir dir_;
  std::string saved_path_;
  acquisition::Acquisition acquisition_;
  Packages module_;
};

TEST_F(PackagesModuleTest, AllCopiesWithVerdictsAndTrustedOnesRemoved) {
  apk::ScopedTrustedCertificate trusted(RsaCertificateSha1());
  LogCapture log;
  ASSERT_TRUE(Run("All\nYes\n"));

  // The trusted RSA copies (the signed base APK, the system clock) are gone;
  // the split APK was named after the base copy had been removed.
  EXPECT_THAT(Names(dir_ / "acq/apks"),
              ElementsAre("org.fenwick.notapk_base.apk", "org.fenwick.quoted.apk", kSigned + ".apk",
                          "org.fenwick.tampered_org.fenwick.tampered-eA.apk"));
  EXPECT_EQ(ReadFile(dir_ / ("acq/apks/" + kSigned + ".apk")), ReadFile(Fixture("ec-v1v2v3.apk")));
  EXPECT_EQ(ReadFile(dir_ / "acq/packages.json"), Golden("packages-normal.json"));

  std::vector<std::string> infos;
  for (const std::string& line : log.Lines()) {
    if (!line.starts_with("[DEBUG]")) infos.push_back(line);
  }
  EXPECT_THAT(
      infos,
      ElementsAre(
          "[INFO] Collecting information on installed apps. This might take a while...",
          "[ERROR] Failed to get file paths for package org.fenwick.broken: exit status 1: "
          "Error: package manager busy: ",
          "[INFO] Found a total of 10 installed packages",
          "[INFO] Would you like to download copies of all apps or only non-system ones?",
          "[INFO] Would you like to remove copies of apps signed with a trusted certificate to "
          "limit the size of the output folder?",
          "[ERROR] Skipping APK with unsafe path \"/data/app/~~aG9zdGlsZQ==/..==/base.apk\": "
          "non-local APK path component: \"..\"",
          "[ERROR] Skipping APK with unsafe path \"/data/app/org.fenwick.notapk-1==/base.apk\": "
          "non-local APK basename: \"../../escape_base.apk\"",
          "[ERROR] Skipping APK with unsafe path \"-a\": remote APK path is not absolute: \"-a\""));
  EXPECT_THAT(log.Text(),
              HasSubstr("[DEBUG] Trusted APK removed: " + dir_ / "acq/apks/" + kSigned + ".apk - " +
                        testing_archive::Sha256Hex(ReadFile(Fixture("rsa-v1v2v3.apk")))));
  EXPECT_THAT(log.Text(), HasSubstr("[DEBUG] ERROR: failed to download "
                                    "/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk: adb: "
                                    "error: failed to stat remote object"));
  // Nothing escaped the acquisition folder.
  EXPECT_THAT(Names(dir_.path()), ElementsAre("acq", "state"));
  EXPECT_THAT(Names(dir_ / "acq"), ElementsAre("apks", "packages.json"));
}

TEST_F(PackagesModuleTest, NonSystemCopiesKeptAndNumberedInFastMode) {
  apk::ScopedTrustedCertificate trusted(RsaCertificateSha1());
  ASSERT_TRUE(Run("2\nNo\n", /*fast=*/true));
  EXPECT_THAT(Names(dir_ / "acq/apks"),
              ElementsAre("org.fenwick.notapk_base.apk", "org.fenwick.quoted.apk", kSigned + ".apk",
                          kSigned + "_1.apk", "org.fenwick.tampered_org.fenwick.tampered-eA.apk"));
  EXPECT_EQ(ReadFile(dir_ / ("acq/apks/" + kSigned + ".apk")), ReadFile(Fixture("rsa-v1v2v3.apk")));
  EXPECT_EQ(ReadFile(dir_ / ("acq/apks/" + kSigned + "_1.apk")),
            ReadFile(Fixture("ec-v1v2v3.apk")));
  std::string json = ReadFile(dir_ / "acq/packages.json");
  EXPECT_THAT(json, Not(testing::ContainsRegex("\"md5\": \"[0-9a-f]")));
  EXPECT_THAT(json, HasSubstr("\"trusted_certificate\": true"));
}

TEST_F(PackagesModuleTest, NoDownloadAsksOnceAndRecordsEveryPackage) {
  LogCapture log;
  ASSERT_TRUE(Run("Do not download any\n", /*fast=*/true));
  EXPECT_THAT(Names(dir_ / "acq/apks"), IsEmpty());
  std::string json = ReadFile(dir_ / "acq/packages.json");
  EXPECT_THAT(json, HasSubstr("\"name\": \"org.fenwick.broken\",\n        \"files\": [],"));
  EXPECT_THAT(json, Not(HasSubstr("\"verified_certificate\": true")));
  EXPECT_THAT(json, Not(HasSubstr("\"Sha1\": \"a")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Would you like to remove")));
}

TEST_F(PackagesModuleTest, AFailedMenuWritesNothing) {
  auto status = Run("");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to make selection for download option: no selection: end of input");
  EXPECT_FALSE(fs::exists(dir_ / "acq/packages.json"));
  status = Run("All\n");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to make selection for download option: no selection: end of input");
  EXPECT_THAT(Names(dir_ / "acq/apks"), IsEmpty());
}

TEST_F(PackagesModuleTest, StreamingPutsCopiesIntoTheArchiveWithoutVerdicts) {
  testing_archive::AgeIdentity id = testing_archive::MakeAgeIdentity(dir_);
  testing_archive::WriteFile(dir_ / "key.txt", id.recipient + "\n");
  auto writer = acquisition::NewEncryptedZipWriter("3f0c7d1e-packages", dir_.path());
  ASSERT_TRUE(writer) << writer.error().message();
  acquisition_.EncryptedWriter = std::move(*writer);
  acquisition_.StreamingMode = true;
  acquisition_.StreamingPuller =
      std::make_unique<acquisition::StreamingPuller>(kSimBin + "/adb", "", 104857600);
  acquisition_.StreamingPuller->DetectShellProtocol();
  apk::ScopedTrustedCertificate trusted(RsaCertificateSha1());
  LogCapture log;
  // One question only: the second answer must stay unread.
  ASSERT_TRUE(Run("All\n"));
  ASSERT_TRUE(acquisition_.EncryptedWriter->Close());

  std::string zip = dir_ / "out.zip";
  auto decrypted =
      testing_archive::AgeDecrypt(id, acquisition_.EncryptedWriter->GetOutputPath(), zip);
  ASSERT_EQ(decrypted.status, 0) << decrypted.output;
  testing_archive::ZipView view = testing_archive::ReadZipView(zip);
  ASSERT_TRUE(view.ok) << view.raw;
  std::map<std::string, std::string> entries;
  for (const auto& e : view.entries) entries[e.name] = e.sha256;
  auto digest = [](const std::string& fixture) {
    return testing_archive::Sha256Hex(ReadFile(Fixture(fixture)));
  };
  EXPECT_EQ(entries["apks/" + kSigned + ".apk"], digest("rsa-v1v2v3.apk"));
  EXPECT_EQ(entries["apks/" + kSigned + "_1.apk"], digest("ec-v1v2v3.apk"));
  EXPECT_EQ(entries["apks/com.android.deskclock.apk"], digest("rsa-v2.apk"));
  EXPECT_EQ(entries["apks/org.fenwick.quoted.apk"], digest("dsa-v1v2v3.apk"));
  EXPECT_EQ(entries["apks/org.fenwick.notapk_base.apk"], digest("not-a-zip.apk"));
  for (const auto& [name, sha] : entries) {
    EXPECT_TRUE(name == "packages.json" || name.starts_with("apks/")) << name;
    EXPECT_THAT(name, Not(HasSubstr(".."))) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "acq/packages.json"));
  EXPECT_THAT(Names(dir_ / "acq/apks"), IsEmpty());

  auto json = testing_archive::RunShell(
      "python3 -c 'import sys, zipfile; sys.stdout.write("
      "zipfile.ZipFile(sys.argv[1]).read(\"packages.json\")"
      ".decode())' " +
      testing_archive::Q(zip));
  ASSERT_EQ(json.status, 0) << json.output;
  EXPECT_THAT(json.output, Not(HasSubstr("\"verified_certificate\": true")));
  EXPECT_THAT(json.output, Not(HasSubstr("\"trusted_certificate\": true")));
  EXPECT_THAT(json.output, Not(HasSubstr("\"Sha1\": \"a")));
  EXPECT_THAT(json.output, HasSubstr("\"error\": \"non-local APK path component: \\\"..\\\"\""));
  // The missing APK: its stream failed, and the failure is recorded.
  EXPECT_THAT(json.output,
              HasSubstr("\"error\": \"Failed to stream to encrypted archive: failed to pull APK "
                        "\\\"/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk\\\""));
  EXPECT_THAT(log.Text(), HasSubstr("[DEBUG] ERROR: failed to process APK "
                                    "/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk: "));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Would you like to remove")));
  EXPECT_THAT(log.Text(), HasSubstr("[DEBUG] Streamed /system/app/Clock/Clock.apk directly to "
                                    "encrypted archive as apks/com.android.deskclock.apk"));
}

}  // namespace
}  // namespace tarnwick::modules
