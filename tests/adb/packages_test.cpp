// The package inventory: listing forms and fallbacks, pm path, the digest
// commands, the flag passes, and the records' JSON, against the simulator.
#include "adb/packages.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adb/adb.h"
#include "support/json/json.h"
#include "testing/certificate_json.h"
#include "testing/log_capture.h"
#include "testing/sim_phone.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using testing_support::Argv;
using testing_support::LogCapture;
using testing_support::TempDir;

// md5, sha1, sha256 and sha512 of "abc".
constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
// The four digest constants are what Abc() puts into an expected record, so they only fit files
// whose whole content is the three bytes "abc", without a line break.
constexpr const char* kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// Each row gives raw listing text to ParseListing, with a form that says whether the second field
// of a line is the installer or already the uid. Spaces, tabs and carriage returns separate
// fields, and a line whose name is empty yields no entry at all.
TEST(PackageListingTest, LinesOfBothForms) {
  struct Case {
    const char* name;
    const char* output;
    ListingForm form;
    // Name, installer and uid. A uid that is not wholly a number, or does not fit into 64 bits,
    // becomes 0 and the package is still listed: "12x", "+-7" and twenty nines give 0, while "-5"
    // and "+6" give -5 and 6.
    std::vector<std::tuple<std::string, std::string, int64_t>> want;
  };
  // Fields count by position, and their prefixes may be missing: "org.a vending 77" gives
  // installer "vending" and uid 77. The word "null" is kept as the installer's text, whereas a
  // missing installer field gives an empty string.
  const Case cases[] = {
      {"with installer",
       "package:org.a  installer=com.android.vending uid:10123\n",
       ListingForm::kWithInstaller,
       {{"org.a", "com.android.vending", 10123}}},
      {"installer null",
       "package:org.a installer=null uid:1000",
       ListingForm::kWithInstaller,
       {{"org.a", "null", 1000}}},
      {"without installer",
       "package:org.a uid:10123\npackage:org.b uid:10124",
       ListingForm::kWithoutInstaller,
       {{"org.a", "", 10123}, {"org.b", "", 10124}}},
      {"prefixes are optional",
       "org.a vending 77",
       ListingForm::kWithInstaller,
       {{"org.a", "vending", 77}}},
      {"uid not a number",
       "package:org.a uid:12x\npackage:org.b uid:",
       ListingForm::kWithoutInstaller,
       {{"org.a", "", 0}, {"org.b", "", 0}}},
      {"signed uid",
       "package:org.a uid:-5\npackage:org.b uid:+6\npackage:org.c uid:+-7",
       ListingForm::kWithoutInstaller,
       {{"org.a", "", -5}, {"org.b", "", 6}, {"org.c", "", 0}}},
      {"uid too large",
       "package:org.a uid:99999999999999999999",
       ListingForm::kWithoutInstaller,
       {{"org.a", "", 0}}},
      {"blank lines and empty names",
       "\n   \r\npackage: installer=x uid:1\npackage:\n",
       ListingForm::kWithInstaller,
       {}},
      {"missing fields",
       "package:org.a\npackage:org.b installer=x",
       ListingForm::kWithInstaller,
       {{"org.a", "", 0}, {"org.b", "x", 0}}},
      {"carriage returns and tabs",
       "package:org.a\tinstaller=i\tuid:3\r\n",
       ListingForm::kWithInstaller,
       {{"org.a", "i", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::string, std::string, int64_t>> got;
    // Flattening to tuples lets one comparison catch a wrong value, a wrong order and a missing or
    // extra entry.
    for (const ListedPackage& p : ParseListing(c.output, c.form)) {
      got.emplace_back(p.Name, p.Installer, p.UID);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Unlike listing lines, these are trimmed at their ends only and not split, so the space in "/b
// c/x.apk" survives. A line without the prefix is taken as it is; a bare "package:" or a blank
// line is dropped.
TEST(PackageListingTest, PrefixedLines) {
  EXPECT_THAT(
      ParsePrefixedLines("package:/a/base.apk\n\n  package:/b c/x.apk \r\n/c.apk\npackage:"),
      ElementsAre("/a/base.apk", "/b c/x.apk", "/c.apk"));
}

TEST(PackageRecordsTest, JsonKeysInOrder) {
  Package package;
  package.Name = "org.a";
  package.Installer = "null";
  package.UID = 10123;
  package.System = true;
  auto empty = support::json::Marshal(std::vector<Package>{package}, 4);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty,
            "[\n"
            "    {\n"
            "        \"name\": \"org.a\",\n"
            "        \"files\": [],\n"
            "        \"installer\": \"null\",\n"
            "        \"uid\": 10123,\n"
            "        \"disabled\": false,\n"
            "        \"system\": true,\n"
            "        \"third_party\": false\n"
            "    }\n"
            "]");
  PackageFile file;
  file.Path = "/data/app/a<b>.apk";
  file.MD5 = "m";
  auto one = support::json::Marshal(file, 4);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one,
            "{\n"
            "    \"path\": \"/data/app/a\\u003cb\\u003e.apk\",\n"
            "    \"local_name\": \"\",\n"
            "    \"md5\": \"m\",\n"
            "    \"sha1\": \"\",\n"
            "    \"sha256\": \"\",\n"
            "    \"sha512\": \"\",\n"
            "    \"error\": \"\",\n"
            "    \"verified_certificate\": false,\n"
            "    \"certificate\": " +
                testing_support::EmptyCertificateJson(1) +
                ",\n"
                "    \"certificate_error\": \"\",\n"
                "    \"trusted_certificate\": false\n"
                "}");
}

// A phone of the test's own: three packages whose APK files hold "abc"
// (kApks), plus the `commands` (a JSON object) the test overrides.
std::string InventoryPhone(const std::string& commands, const std::string& extra_packages = "") {
  // The profile is glued together as text. extra_packages lands directly behind the last package
  // object, so it has to begin with its own comma, and commands has to be a complete JSON object,
  // "{}" when nothing is overridden.
  return R"({
      "description": "package inventory test phone",
      "devices": [{"serial": "PKG0001", "state": "device"}],
      "root": "root",
      "folders": ["/data/local/tmp"],
      "packages": [
        {"name": "org.a", "installer": "com.android.vending", "uid": 10123,
         "files": ["/data/app/~~aGVsbG8==/org.a-d29ybGQ==/base.apk",
                   "/data/app/~~aGVsbG8==/org.a-d29ybGQ==/split_config.en.apk"]},
        {"name": "com.android.deskclock", "installer": "null", "uid": 10045, "system": true,
         "disabled": true, "files": ["/system/app/Clock/Clock.apk"]},
        {"name": "org.gone", "uid": 10200, "files": ["/data/app/org.gone/base.apk"]})" +
         extra_packages + R"(
      ],
      "commands": )" +
         commands + "}";
}

// The path with an apostrophe belongs to no package of the profile; a test reaches it by
// overriding the pm path output. The file of org.gone is left out here, so the phone names a path
// that has no content.
const testing_support::PhoneFiles kApks = {
    {"/data/app/~~aGVsbG8==/org.a-d29ybGQ==/base.apk", "abc"},
    {"/data/app/~~aGVsbG8==/org.a-d29ybGQ==/split_config.en.apk", "abc"},
    {"/system/app/Clock/Clock.apk", "abc"},
    {"/data/app/it's here/base.apk", "abc"}};

// Starts each test with the default profile and no command overrides. A test that needs other
// answers calls WritePhone first and only then asks Client() for the inventory.
class InventoryTest : public testing::Test {
 protected:
  void SetUp() override { phone_.Attach(); }
  // A fresh phone with these command overrides and further packages.
  void WritePhone(const std::string& commands, const std::string& extra_packages = "") {
    phone_.UseProfile(InventoryPhone(commands, extra_packages), kApks);
  }
  ADB Client() { return phone_.Client(); }
  std::vector<Argv> Calls() { return phone_.Argvs(); }
  // A record with nothing but its path: what fast mode yields, and what is left when the digest
  // commands fail.
  static PackageFile Bare(std::string path) {
    PackageFile file;
    file.Path = std::move(path);
    return file;
  }
  // The error and certificate fields stay at their defaults; only the path and the four digests
  // are filled in.
  static PackageFile Abc(std::string path) {
    PackageFile file;
    file.Path = std::move(path);
    file.MD5 = kAbcMd5;
    file.SHA1 = kAbcSha1;
    file.SHA256 = kAbcSha256;
    file.SHA512 = kAbcSha512;
    return file;
  }

  // dir_ has to stay above phone_: members are built in the order of their declaration, and phone_
  // takes its folder from dir_. They are destroyed in reverse, so the phone goes before its
  // folder.
  TempDir dir_;
  testing_support::SimPhone phone_{dir_.path(), InventoryPhone("{}"), kApks};
};

// Passing false asks for digests. The test pins both the records and the exact sequence of adb
// calls: one listing, then for each package its pm path and four digests per file, then the flag
// passes. That makes 1 + 3 + 4 * 4 + 3 = 23 calls.
TEST_F(InventoryTest, WholeInventoryWithDigestsAndFlags) {
  LogCapture log;
  auto packages = Client().GetPackages(false);
  ASSERT_TRUE(packages) << packages.error().message();

  // The values are positional, and the last three are disabled, system and third party. Swapping
  // two of these bool fields in the struct would still compile, but change what the expected
  // records mean.
  Package a{"org.a",
            {Abc("/data/app/~~aGVsbG8==/org.a-d29ybGQ==/base.apk"),
             Abc("/data/app/~~aGVsbG8==/org.a-d29ybGQ==/split_config.en.apk")},
            "com.android.vending",
            10123,
            false,
            false,
            true};
  Package clock{"com.android.deskclock",
                {Abc("/system/app/Clock/Clock.apk")},
                "null",
                10045,
                true,
                true,
                false};
  // The phone lists the file, but it is missing: md5sum and the others fail.
  Package gone{"org.gone", {Bare("/data/app/org.gone/base.apk")}, "null", 10200, false, false,
               true};
  // org.gone stays in the result with its path and empty digests. The profile gives it no
  // installer, and the listing reports that as "null".
  EXPECT_THAT(*packages, ElementsAre(a, clock, gone));

  // Builds the four calls expected for one file, in the order in which they must run. Plain quotes
  // around the path are enough here because none of these paths contains an apostrophe.
  auto digests = [](const std::string& path) {
    std::vector<Argv> calls;
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum", "sha512sum"}) {
      calls.push_back({"shell", tool, "'" + path + "'"});
    }
    return calls;
  };
  std::vector<Argv> want = {{"shell", "pm", "list", "packages", "-U", "-u", "-i"},
                            {"shell", "pm", "path", "'org.a'"}};
  for (const char* path : {"/data/app/~~aGVsbG8==/org.a-d29ybGQ==/base.apk",
                           "/data/app/~~aGVsbG8==/org.a-d29ybGQ==/split_config.en.apk"}) {
    for (Argv& call : digests(path)) want.push_back(call);
  }
  want.push_back({"shell", "pm", "path", "'com.android.deskclock'"});
  for (Argv& call : digests("/system/app/Clock/Clock.apk")) want.push_back(call);
  want.push_back({"shell", "pm", "path", "'org.gone'"});
  for (Argv& call : digests("/data/app/org.gone/base.apk")) want.push_back(call);
  // Each flag is asked for once, after the last package, and its answer is matched to the packages
  // already collected.
  for (const char* flag : {"-d", "-s", "-3"})
    want.push_back({"shell", "pm", "list", "packages", flag});
  EXPECT_EQ(Calls(), want);
  // The failed digests of org.gone are not logged; they show only as empty fields.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Passing true still runs pm path for each package, so the files are listed, but their contents
// are not read.
TEST_F(InventoryTest, FastModeRunsNoDigestCommand) {
  auto packages = Client().GetPackages(true);
  ASSERT_TRUE(packages) << packages.error().message();
  ASSERT_EQ(packages->size(), 3u);
  EXPECT_EQ(packages->front().Files.size(), 2u);
  for (const Package& p : *packages) {
    for (const PackageFile& f : p.Files) {
      EXPECT_EQ(f, Bare(f.Path));
    }
  }
  for (const Argv& call : Calls()) {
    // The suffix covers md5sum, sha1sum, sha256sum and sha512sum with a single check.
    EXPECT_THAT(call, Not(Contains(testing::EndsWith("sum"))));
  }
}

// The listings are tried in a fixed order: with the installer, without it, then with it again for
// user 0. The row in which the second one answers therefore has no installer to report.
TEST_F(InventoryTest, ListingFallbacks) {
  const std::string fail = R"({"stderr": "Error: unknown option\n", "exit": 1})";
  struct Case {
    const char* name;
    std::string commands;
    Argv used;
    std::string installer;  // of org.a
  };
  // The third attempt hands over "--user 0" as one argument. adb shell joins its arguments with
  // spaces, so the phone still sees two words.
  const Case cases[] = {
      {"first listing fails",
       R"({"pm list packages -U -u -i": )" + fail + "}",
       {"shell", "pm", "list", "packages", "-U", "-u"},
       ""},
      {"first two listings fail",
       R"({"pm list packages -U -u -i": )" + fail + R"(, "pm list packages -U -u": )" + fail + "}",
       {"shell", "pm", "list", "packages", "-U", "-u", "-i", "--user 0"},
       "com.android.vending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePhone(c.commands);
    // Without this, calls left from an earlier row could supply the first pm path found below.
    phone_.ForgetCalls();
    auto packages = Client().GetPackages(true);
    ASSERT_TRUE(packages) << packages.error().message();
    ASSERT_EQ(packages->size(), 3u);
    EXPECT_EQ(packages->front().Name, "org.a");
    EXPECT_EQ(packages->front().Installer, c.installer);
    // The uid moves from the third field to the second when the installer is absent, so the right
    // number shows that the listing was parsed in its matching form.
    EXPECT_EQ(packages->front().UID, 10123);
    std::vector<Argv> calls = Calls();
    ASSERT_FALSE(calls.empty());
    // The listing that answered is the last listing before the first pm path.
    auto path = std::find_if(calls.begin(), calls.end(),
                             [](const Argv& a) { return a.size() > 2 && a[2] == "path"; });
    // Guards the step back in the next check, since path - 1 is not valid at the beginning of the
    // vector.
    ASSERT_NE(path, calls.begin());
    EXPECT_EQ(*(path - 1), c.used);
  }
}

// The three failures have different exit codes on purpose: the message must carry 255, the status
// of the last attempt, and not the 1 of the first two.
TEST_F(InventoryTest, AllListingsFailing) {
  WritePhone(R"({"pm list packages -U -u -i": {"exit": 1}, "pm list packages -U -u": {"exit": 1},
                 "pm list packages -U -u -i --user 0": {"exit": 255}})");
  auto packages = Client().GetPackages(false);
  ASSERT_FALSE(packages);
  EXPECT_EQ(packages.error().message(),
            "failed to launch `pm list packages` command: exit status 255");
}

TEST_F(InventoryTest, FailingPmPathAndFlagListings) {
  WritePhone(R"({"pm path org.a": {"stdout": "Error: no package\n", "exit": 1},
                 "pm list packages -d": {"exit": 1},
                 "pm list packages -s": {"stdout": "package:org.a\npackage:org.unknown\n", "exit": 1},
                 "pm list packages -3": {"stdout": "package:com.android.deskclock\npackage:org.gone\n"}})",
             R"(, {"name": "org.gone", "uid": 10201})");
  LogCapture log;
  // The call succeeds although pm path and two flag listings fail: the error of one package or one
  // flag does not end the inventory. The extra org.gone entry makes four packages.
  auto packages = Client().GetPackages(true);
  ASSERT_TRUE(packages) << packages.error().message();
  ASSERT_EQ(packages->size(), 4u);
  const Package& a = (*packages)[0];
  EXPECT_EQ(a.Name, "org.a");
  // A package whose pm path fails is kept, without files.
  EXPECT_THAT(a.Files, IsEmpty());
  // The -s listing exited with 1 but printed names, and these still count. org.unknown matches no
  // collected package and adds none.
  EXPECT_TRUE(a.System);
  EXPECT_FALSE(a.ThirdParty);
  // The profile marks the clock as disabled, but -d failed without printing a name, so the flag
  // stays false.
  EXPECT_FALSE((*packages)[1].Disabled);
  EXPECT_TRUE((*packages)[1].ThirdParty);
  // A name listed twice gets the flag on both entries.
  EXPECT_TRUE((*packages)[2].ThirdParty);
  EXPECT_TRUE((*packages)[3].ThirdParty);
  // Two lines only: the -s failure is not logged, because it had output to use.
  EXPECT_THAT(log.Lines(),
              ElementsAre("[ERROR] Failed to get file paths for package org.a: exit status 1: "
                          "Error: no package",
                          "[INFO] Failed to get packages filtered by `-d`: exit status 1: "));
  // The flag message ends in a line break of its own.
  EXPECT_THAT(log.Text(), testing::HasSubstr("`-d`: exit status 1: \n\n"));
}

// The name holds no white space, so the listing parser keeps it as one field. An unquoted shell
// would end the command at the semicolon and expand ${IFS} into a separator.
TEST_F(InventoryTest, HostileNamesAndPathsStayOneWord) {
  // A listing line and a pm path line that would run commands if the phone's
  // shell split them.
  WritePhone(R"({"pm list packages -U -u -i": {"stdout":
                   "package:x;touch${IFS}/data/local/tmp/owned installer=null uid:1\n"},
                 "pm path x;touch${IFS}/data/local/tmp/owned": {"stdout":
                   "package:/data/app/it's here/base.apk\npackage:/data/app/a';touch /data/local/tmp/owned2;'/b.apk\n"}})");
  auto packages = Client().GetPackages(false);
  ASSERT_TRUE(packages) << packages.error().message();
  ASSERT_EQ(packages->size(), 1u);
  const Package& p = packages->front();
  EXPECT_EQ(p.Name, "x;touch${IFS}/data/local/tmp/owned");
  ASSERT_EQ(p.Files.size(), 2u);
  // Correct digests prove that the quoted path, apostrophe included, reached the real file.
  EXPECT_EQ(p.Files[0], Abc("/data/app/it's here/base.apk"));
  EXPECT_EQ(p.Files[1].Path, "/data/app/a';touch /data/local/tmp/owned2;'/b.apk");
  // No such file is on the phone, so its digest stays empty while the path is kept unchanged.
  EXPECT_EQ(p.Files[1].MD5, "");
  std::vector<Argv> calls = Calls();
  EXPECT_THAT(calls, Contains(Argv{"shell", "pm", "path", "'x;touch${IFS}/data/local/tmp/owned'"}));
  // An apostrophe inside single quotes is written as '\'': close the quotes, add an escaped
  // apostrophe, open them again.
  EXPECT_THAT(calls, Contains(Argv{"shell", "md5sum", "'/data/app/it'\\''s here/base.apk'"}));
  // The profile creates /data/local/tmp, so a touch that did run would leave its file there to be
  // found.
  for (const char* name : {"owned", "owned2"}) {
    EXPECT_FALSE(fs::exists(phone_.PhoneFile("/data/local/tmp/" + std::string(name), "PKG0001")))
        << name;
  }
}

}  // namespace
}  // namespace tarnwick::adb
