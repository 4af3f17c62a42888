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
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acquisition/store.h"
#include "apk/verify_certificate.h"
#include "module_on_simulator.h"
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
const std::string kProfiles = kSource + "/tests/simulator/profiles/";

// The source folder as a Linux program sees it: on Windows without the
// drive wine gives it.
std::string LinuxSource() {
#ifdef _WIN32
  // Drops all that stands before the first slash: "Z:/src/t" becomes "/src/t".
  return kSource.substr(kSource.find('/'));
#else
  return kSource;
#endif
}
// The copy name, without ".apk", of an APK in the folder "org.fenwick.signed-dHJ1c3Q==": the
// package name, an underscore, then the folder name without its "==". The base and the split APK
// of this package both get it, which is why several tests look at how the clash is settled.
const std::string kSigned = "org.fenwick.signed_org.fenwick.signed-dHJ1c3Q";

// Lists one level only. The set sorts the names, so ElementsAre can be used although
// directory_iterator gives no fixed order.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(PackageNamesTest, ExtractFileName) {
  // The cases fit one rule: the suffix is the text from the first "==/" up to the next "==", or to
  // the end, less its first ".apk", with an underscore in front. So "x.apkfoo.apk" gives
  // "_xfoo.apk", and "base.apk.apk" gives "_base.apk". A path without "==/", or with nothing left
  // after the cut, gives an empty suffix, which is a success and not an error.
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
  // It is the extracted part that is judged, not the whole remote path. "x/../../y" starts inside
  // the folder but climbs above it: one step down, two up. The doubled slash in "a==//etc/x.apk"
  // leaves a part that begins with a slash and so is absolute.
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

TEST(PackageNamesTest, CopyNames) {
  struct Case {
    std::string package, remote, name;
  };
  // The name is "apks/", the package, the suffix from the path and ".apk". For org.w the suffix is
  // "_org.w-b", while org.y has no "==/" in its path and gets none. Quotes and spaces in a package
  // name stay as they are.
  const Case cases[] = {
      {"org.x", "/data/app/org.x-1==/base.apk", "apks/org.x_base.apk"},
      {"org.y", "/system/app/Y/Y.apk", "apks/org.y.apk"},
      {"org.w", "/data/app/~~a==/org.w-b==/split.apk", "apks/org.w_org.w-b.apk"},
      {"it's a name", "/data/app/x y/base.apk", "apks/it's a name.apk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    auto name = CopyName(c.package, c.remote);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.name);
  }
  struct Refusal {
    std::string package, remote, error;
  };
  // The package name comes from the phone too, so the joined name is checked again, with a message
  // of its own ("basename"). Where the path part is bad, as in the fourth case, its error is the
  // one reported.
  const Refusal refusals[] = {
      {"../../escape", "/system/app/E/E.apk", "non-local APK basename: \"../../escape.apk\""},
      {"/etc/cron.d/x", "/system/app/E/E.apk", "non-local APK basename: \"/etc/cron.d/x.apk\""},
      {"a/../../b", "/data/app/x==/.apk", "non-local APK basename: \"a/../../b.apk\""},
      {"org.x", "/data/app/~~a==/..==/base.apk", "non-local APK path component: \"..\""},
      {std::string("org.x\0/../../y", 14), "/system/app/E/E.apk",
       "non-local APK basename: \"org.x\\x00/../../y.apk\""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.package);
    auto name = CopyName(r.package, r.remote);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(), r.error);
  }
}

// Names already taken get the first free counter, in the folder (by what
// is there, a dangling link included) and in the archive (by what this run
// stored) alike.
class FreeCopyNameTest : public ModuleOnSimulator {};

TEST_F(FreeCopyNameTest, TakenNamesAreNumbered) {
  const fs::path apks = fs::path(Folder()) / "apks";
  fs::create_directories(apks);
  // With the plain name and _1 both taken, the search for org.x_base must go on to _2.
  for (const char* taken : {"org.x_base.apk", "org.x_base_1.apk", "org.y.apk"}) {
    testing_archive::WriteFile(apks / taken, "x");
  }
  // The target does not exist, so a check that follows links would call this name free.
  fs::create_symlink("/nowhere", apks / "org.z.apk");
  const std::pair<std::string, std::string> cases[] = {
      {"apks/org.x_base.apk", "apks/org.x_base_2.apk"},
      {"apks/org.y.apk", "apks/org.y_1.apk"},
      {"apks/org.z.apk", "apks/org.z_1.apk"},
      {"apks/org.w.apk", "apks/org.w.apk"},
  };
  for (const auto& [name, free] : cases) {
    SCOPED_TRACE(name);
    auto got = FreeCopyName(store(), name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, free);
  }
  // A name the host cannot decide on ends the search with an error.
  auto too_long = FreeCopyName(store(), "apks/" + std::string(300, 'a') + ".apk");
  // The name is 304 bytes long, above the 255 that common Linux file systems allow, so the lookup
  // itself fails. Taking that failure for "free" would only move the error to the copy, and taking
  // it for "taken" would keep the search going.
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message(), HasSubstr("cannot check"));
  EXPECT_THAT(too_long.error().message(), HasSubstr("file name too long"));

  // The store is a new one from here on, and the files made above no longer count. That is why
  // org.x_base.apk, taken in the folder, is free below, while org.y.apk has to be saved first to
  // be taken.
  UseArchive();
  if (IsSkipped()) return;
  ASSERT_TRUE(store().Save("apks/org.y.apk", "x"));
  EXPECT_EQ(*FreeCopyName(store(), "apks/org.y.apk"), "apks/org.y_1.apk");
  EXPECT_EQ(*FreeCopyName(store(), "apks/org.x_base.apk"), "apks/org.x_base.apk");
}

TEST_F(FreeCopyNameTest, InitStorageMakesTheFolderNeverThroughALink) {
  std::unique_ptr<Module> packages = NewPackages();
  EXPECT_EQ(packages->Name(), "packages");
  ASSERT_TRUE(packages->InitStorage(store()));
  EXPECT_TRUE(fs::is_directory(fs::path(Folder()) / "apks"));
  EXPECT_TRUE(packages->InitStorage(store())) << "an existing folder is accepted";

  fs::remove(fs::path(Folder()) / "apks");
  // The link leads to a real directory, so a test for "is a directory" that follows links would
  // accept it and the copies would end up elsewhere.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", fs::path(Folder()) / "apks");
  auto status = packages->InitStorage(store());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to create apks folder: mkdir " + Folder() +
                                          "/apks: symbolic link not followed");
  // The archive needs no folder, and the folder gets none.
  fs::remove(fs::path(Folder()) / "apks");
  UseArchive();
  if (IsSkipped()) return;
  ASSERT_TRUE(packages->InitStorage(store()));
  EXPECT_FALSE(fs::exists(fs::path(Folder()) / "apks"));
}

// The module against the packages phone (tests/simulator/profiles/packages.json).
class PackagesModuleTest : public ModuleOnSimulator {
 protected:
  // The base SetUp goes first: it attaches the simulator and makes the phone and the store that
  // the tests use.
  void SetUp() override {
    ModuleOnSimulator::SetUp();
    UseProfile("packages.json");
  }
  // Hides the base class's Run and takes the answers first, as nearly every test here gives them.
  // It uses the one module_ of the test, so a test that calls it twice runs the same object again.
  support::Status Run(const std::string& answers, bool fast = false) {
    return ModuleOnSimulator::Run(*module_, fast, answers);
  }
  std::string Acq(const std::string& name) const { return Folder() + "/" + name; }
  static std::string Fixture(const std::string& name) {
    return kSource + "/tests/apk/fixtures/" + name;
  }
  // The SHA-1 of the certificate that signed the RSA fixtures.
  static std::string RsaCertificateSha1() {
    // Read from the fixture itself, so that the tests hold no copy of the digest. The check is an
    // EXPECT because the function returns a value; without a certificate it gives "".
    apk::CertificateCheck check = apk::VerifyCertificate(Fixture("rsa-v1v2v3.apk"));
    EXPECT_TRUE(check.certificate);
    return check.certificate ? check.certificate->Sha1 : "";
  }
  std::string Golden(const std::string& name) {
    return ReadFile(kSource + "/tests/modules/golden/" + name);
  }

  std::unique_ptr<Module> module_ = NewPackages();
};

TEST_F(PackagesModuleTest, AllCopiesWithVerdictsAndTrustedOnesRemoved) {
  // Must be a named variable: a temporary would be destroyed at the end of its statement, before
  // the module runs.
  apk::ScopedTrustedCertificate trusted(RsaCertificateSha1());
  LogCapture log;
  // One line per menu: "All" for which apps to download, "Yes" for removing the trusted copies.
  ASSERT_TRUE(Run("All\nYes\n"));

  // The trusted RSA copies (the signed base APK, the system clock) are gone;
  // the split APK was named after the base copy had been removed.
  EXPECT_THAT(Names(Acq("apks")),
              ElementsAre("org.fenwick.notapk_base.apk", "org.fenwick.quoted.apk", kSigned + ".apk",
                          "org.fenwick.tampered_org.fenwick.tampered-eA.apk"));
  // The name first belonged to the RSA-signed base copy. Its removal freed the name, so the
  // EC-signed split got it without a counter. When copies are kept, the split becomes _1 instead.
  EXPECT_EQ(ReadFile(Acq("apks/" + kSigned + ".apk")), ReadFile(Fixture("ec-v1v2v3.apk")));
  EXPECT_EQ(ReadFile(Acq("packages.json")), Golden("packages-normal.json"));

  // DEBUG lines are left out so that the list below can be exact and in order; the one on removal
  // is checked by itself afterwards.
  std::vector<std::string> infos;
  for (const std::string& line : log.Lines()) {
    if (!line.starts_with("[DEBUG]")) infos.push_back(line);
  }
  // The order shows the course of a run: the packages are listed with their paths, then both
  // questions are asked, and only then are APKs copied. A package whose paths cannot be read, an
  // unsafe path or a failed pull each gives an ERROR line, and the run still succeeds.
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
          "[ERROR] Skipping APK with unsafe path \"-a\": remote APK path is not absolute: \"-a\"",
          "[ERROR] Failed to copy APK /data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk: adb: "
          "error: failed to stat remote object '/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/"
          "base.apk': No such file or directory"));
  // The path is the same as that of the split copy which is still there, so the digest is what
  // shows that the base APK was removed.
  EXPECT_THAT(log.Text(),
              HasSubstr("[DEBUG] Trusted APK removed: " + Acq("apks/" + kSigned + ".apk") + " - " +
                        testing_archive::Sha256Hex(ReadFile(Fixture("rsa-v1v2v3.apk")))));
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR] Failed to copy APK "
                                    "/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk: adb: "
                                    "error: failed to stat remote object"));
  // Nothing escaped the acquisition folder.
  for (const std::string& name : Names(dir_.path())) {
    // A copy named "../../escape_base.apk" would, from apks, land in this directory. The names
    // allowed here are the acquisition folder, the simulator's own files and the answers file that
    // Run writes.
    EXPECT_THAT(name, testing::AnyOf("acquisition", "adb.log", testing::StartsWith("state"),
                                     testing::StartsWith("answers")));
  }
  EXPECT_THAT(Names(Folder()), ElementsAre("apks", "packages.json", "users.txt"));
}

// A copy whose SHA-256 is not the one the phone gave for the APK is not
// that APK: it is named incomplete, and the module fails, in both stores.
TEST_F(PackagesModuleTest, ACopyThatDiffersFromThePhonesDigestIsCut) {
  const std::string path = "/data/app/~~c2lnbmVk==/org.fenwick.signed-dHJ1c3Q==/base.apk";
  // Has the 64 hex digits of a real SHA-256, so the copy fails by comparison and not because the
  // digest is malformed.
  const std::string wrong(64, 'a');
  // The folder has to come first: UseArchive replaces the store, and nothing in the fixture puts
  // the folder store back.
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "folder");
    // The simulator, a Linux program, reads the profile it extends.
    const std::string profiles = LinuxSource() + "/tests/simulator/profiles/";
    // The text starts with "{", so it is taken as a profile and not as a name. It adds one command
    // to the packages phone: sha256sum of this path answers in the tool's own format, digest, two
    // spaces, path. Inside the raw string \n remains two characters, which JSON then reads as a
    // newline.
    UseProfile(R"({"extends": ")" + profiles + R"(packages.json", "root": ")" + profiles +
               R"(packages", "commands": {"sha256sum )" + path + R"(": ")" + wrong + "  " + path +
               R"(\n"}})");
    if (archive) {
      UseArchive();
      if (IsSkipped()) return;
    }
    LogCapture log;
    // In the archive pass only the first answer is used, since no removal is offered there; the
    // "No" stays unread.
    const support::Status ran = Run("All\nNo\n");
    // Unlike a pull that fails, which is logged and passed over, a digest that differs makes the
    // whole run fail.
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().message(), testing::StartsWith("failed to copy APK " + path + ": "));
    EXPECT_THAT(ran.error().message(), HasSubstr(") differs from the phone's " + wrong));
    EXPECT_THAT(log.Text(), HasSubstr("[WARNING] \"apks/" + kSigned +
                                      ".apk\" was being written when its copy failed and is "
                                      "incomplete"));
    if (archive) {
      // The entries are not needed; the call is made for its own checks that the archive still
      // closes, decrypts and reads as a zip after the broken copy.
      CloseArchive();
    } else {
      // The error is also recorded in packages.json, so that file is written although the run
      // fails.
      EXPECT_THAT(ReadFile(Acq("packages.json")), HasSubstr("differs from the phone's " + wrong));
    }
  }
}

TEST_F(PackagesModuleTest, NonSystemCopiesKeptAndNumberedInFastMode) {
  apk::ScopedTrustedCertificate trusted(RsaCertificateSha1());
  // A menu takes the number of an item as well as its text. Item 2 is the non-system choice: the
  // system clock is missing from the copies below.
  ASSERT_TRUE(Run("2\nNo\n", /*fast=*/true));
  // "No" keeps the trusted copies, so the RSA base APK holds on to its name and the split is
  // numbered _1.
  EXPECT_THAT(Names(Acq("apks")),
              ElementsAre("org.fenwick.notapk_base.apk", "org.fenwick.quoted.apk", kSigned + ".apk",
                          kSigned + "_1.apk", "org.fenwick.tampered_org.fenwick.tampered-eA.apk"));
  EXPECT_EQ(ReadFile(Acq("apks/" + kSigned + ".apk")), ReadFile(Fixture("rsa-v1v2v3.apk")));
  EXPECT_EQ(ReadFile(Acq("apks/" + kSigned + "_1.apk")), ReadFile(Fixture("ec-v1v2v3.apk")));
  std::string json = ReadFile(Acq("packages.json"));
  // An MD5 in hex must begin with one of these sixteen characters, so the loop proves that no
  // digest was recorded, while an empty "md5" field may still be there.
  for (const char digit : std::string_view("0123456789abcdef")) {
    EXPECT_THAT(json, Not(HasSubstr(std::string("\"md5\": \"") + digit)));
  }
  // Fast mode leaves out the hashes but not the certificate check.
  EXPECT_THAT(json, HasSubstr("\"trusted_certificate\": true"));
}

TEST_F(PackagesModuleTest, NoDownloadAsksOnceAndRecordsEveryPackage) {
  LogCapture log;
  // There is just one answer: a second question would meet the end of input and fail the run.
  ASSERT_TRUE(Run("Do not download any\n", /*fast=*/true));
  EXPECT_THAT(Names(Acq("apks")), IsEmpty());
  std::string json = ReadFile(Acq("packages.json"));
  // The phone gave no file paths for this package; it is still recorded, with an empty list.
  EXPECT_THAT(json, HasSubstr("\"name\": \"org.fenwick.broken\",\n        \"files\": [],"));
  EXPECT_THAT(json, Not(HasSubstr("\"verified_certificate\": true")));
  EXPECT_THAT(json, Not(HasSubstr("\"Sha1\": \"a")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Would you like to remove")));
}

TEST_F(PackagesModuleTest, AFailedMenuWritesNothing) {
  // No answer at all, so the first menu already meets the end of input.
  auto status = Run("");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to make selection for download option: no selection: end of input");
  EXPECT_FALSE(fs::exists(Acq("packages.json")));
  // Now the first question is answered and the second one meets the end of input. Both are asked
  // before anything is copied, so apks is still empty.
  status = Run("All\n");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to make selection for download option: no selection: end of input");
  EXPECT_THAT(Names(Acq("apks")), IsEmpty());
}

TEST_F(PackagesModuleTest, StreamingPutsCopiesIntoTheArchiveWithoutVerdicts) {
  UseArchive();
  if (IsSkipped()) return;
  apk::ScopedTrustedCertificate trusted(RsaCertificateSha1());
  LogCapture log;
  // One question only: the second answer must stay unread.
  ASSERT_TRUE(Run("All\n"));
  std::map<std::string, std::string> entries = CloseArchive();
  // The path where CloseArchive puts the decrypted zip; it is opened again below for the text of
  // packages.json.
  const std::string zip = dir_ / "archive.zip";
  // CloseArchive returns a SHA-256 for each entry and not its content, so fixtures are compared by
  // digest.
  auto digest = [](const std::string& fixture) {
    return testing_archive::Sha256Hex(ReadFile(Fixture(fixture)));
  };
  // Though the RSA signer is trusted here, its copy stays, and the split is numbered as in a
  // folder where copies are kept. Indexing a missing name gives an empty string, which matches no
  // digest, so a lost entry fails the comparison.
  EXPECT_EQ(entries["apks/" + kSigned + ".apk"], digest("rsa-v1v2v3.apk"));
  EXPECT_EQ(entries["apks/" + kSigned + "_1.apk"], digest("ec-v1v2v3.apk"));
  EXPECT_EQ(entries["apks/com.android.deskclock.apk"], digest("rsa-v2.apk"));
  EXPECT_EQ(entries["apks/org.fenwick.quoted.apk"], digest("dsa-v1v2v3.apk"));
  EXPECT_EQ(entries["apks/org.fenwick.notapk_base.apk"], digest("not-a-zip.apk"));
  for (const auto& [name, sha] : entries) {
    EXPECT_TRUE(name == "packages.json" || name == "users.txt" || name.starts_with("apks/"))
        << name;
    EXPECT_THAT(name, Not(HasSubstr(".."))) << name;
  }
  // Nothing in the clear, not even an empty folder for the copies.
  EXPECT_FALSE(fs::exists(Acq("packages.json")));
  EXPECT_FALSE(fs::exists(Acq("apks")));

  auto json = testing_archive::RunShell(
      "python3 -c 'import sys, zipfile; sys.stdout.write("
      "zipfile.ZipFile(sys.argv[1]).read(\"packages.json\")"
      ".decode())' " +
      testing_archive::Q(zip));
  ASSERT_EQ(json.status, 0) << json.output;
  // The certificate was registered as trusted above, so these flags would be true for the RSA
  // copies if the module had checked them while streaming.
  EXPECT_THAT(json.output, Not(HasSubstr("\"verified_certificate\": true")));
  EXPECT_THAT(json.output, Not(HasSubstr("\"trusted_certificate\": true")));
  EXPECT_THAT(json.output, Not(HasSubstr("\"Sha1\": \"a")));
  EXPECT_THAT(json.output, HasSubstr("\"error\": \"non-local APK path component: \\\"..\\\"\""));
  // The missing APK: its stream failed, and the failure is recorded.
  EXPECT_THAT(json.output, HasSubstr("\"error\": \"failed to pull "
                                     "\\\"/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk\\\" "
                                     "to writer: exit status 1: "));
  // It failed before its first byte: no entry, and an ERROR line.
  EXPECT_FALSE(entries.contains("apks/org.fenwick.gone_org.fenwick.gone-eA.apk"));
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR] Failed to copy APK "
                                    "/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk: "));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Would you like to remove")));
  EXPECT_THAT(log.Text(), HasSubstr("[DEBUG] Copied /system/app/Clock/Clock.apk as "
                                    "apks/com.android.deskclock.apk (certificate not checked)"));
}

// A phone with a work profile: every user's packages are recorded, those the
// owner's list does not hold named, and a user whose packages cannot be
// listed is named in a WARNING; packages.json keeps to the owner's list.
TEST_F(PackagesModuleTest, EveryUsersPackagesAreRecorded) {
  // Replaces the packages phone that SetUp chose, before the module has run.
  UseProfile("work-profile.json");
  LogCapture log;
  ASSERT_TRUE(Run("Do not download any\n"));
  EXPECT_THAT(ReadFile(Acq("users.txt")), HasSubstr("UserInfo{10:Work profile:1030}"));
  // Compared as a whole, so it also shows what is left out: user 11, whose listing failed, has no
  // entry at all. com.android.vending is in the owner's list too and is therefore not in
  // only_in_this_user for user 10.
  EXPECT_EQ(ReadFile(Acq("package_users.json")), R"([
    {
        "user_id": 0,
        "user_name": "Owner",
        "packages": [
            "com.android.vending",
            "org.fenwick.notes"
        ],
        "only_in_this_user": []
    },
    {
        "user_id": 10,
        "user_name": "Work profile",
        "packages": [
            "com.android.vending",
            "org.fenwick.work.mail"
        ],
        "only_in_this_user": [
            "org.fenwick.work.mail"
        ]
    }
])");
  // IsSupersetOf asks for these lines in any order and lets others stand between them. The locked
  // user costs a WARNING and not the run, which succeeded above.
  EXPECT_THAT(log.Lines(),
              testing::IsSupersetOf(
                  {"[INFO] The phone has 3 users: 0 (Owner), 10 (Work profile), 11 (Guest)",
                   "[INFO] User 10 (Work profile) has 1 packages that the main list does not hold: "
                   "org.fenwick.work.mail",
                   "[WARNING] The packages of user 11 (Guest) could not be listed: failed to list "
                   "the packages of user 11: exit status 255: Error: user 11 is locked"}));
  EXPECT_THAT(ReadFile(Acq("packages.json")), Not(HasSubstr("org.fenwick.work.mail")));
}

// The owner alone: the users are recorded, nothing more is asked.
TEST_F(PackagesModuleTest, OneUserNeedsNoListingOfItsOwn) {
  ASSERT_TRUE(Run("Do not download any\n", /*fast=*/true));
  EXPECT_THAT(ReadFile(Acq("users.txt")), HasSubstr("UserInfo{0:Owner:c13}"));
  // With a single user there is nothing to compare, so only users.txt is written.
  EXPECT_FALSE(fs::exists(Acq("package_users.json")));
  for (const auto& call : AdbCalls()) {
    EXPECT_THAT(call, Not(testing::Contains("--user")));
  }
}

}  // namespace
}  // namespace tarnwick::modules
