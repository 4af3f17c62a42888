// The collector bridge against the phone simulator: the carried builds are
// pushed into the simulated phone and run there under qemu-user.
#include "adb/collector.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adb/carried_collector.h"
#include "support/base/quote.h"
#include "testing/environment.h"
#include "testing/log_capture.h"
#include "testing/relayed_path.h"
#include "testing/sim_phone.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::Argv;
using testing_support::ReadFile;
using testing_support::TempDir;

constexpr const char* kExe = "/data/local/tmp/collector";
constexpr const char* kQuotedExe = "'/data/local/tmp/collector'";
// The variable the host's temporary folder comes from.
#ifdef _WIN32
constexpr const char* kHostTempVariable = "TMP";
#else
constexpr const char* kHostTempVariable = "TMPDIR";
#endif

// The simulator runs qemu on the Linux host, also behind the Windows build.
bool Runnable(const char* program) {
#ifdef _WIN32
  return fs::exists(program);
#else
  return access(program, X_OK) == 0;
#endif
}

// A small arm64 phone of the test's own with `extra` profile keys; `files`
// are its phone files.
std::string OwnPhone(const std::string& extra = "") {
  // The text in extra lands after the last key and before the closing brace, so it must be empty
  // or start with a comma, as kFailingPush does.
  return R"({"description": "collector bridge test phone",
             "devices": [{"serial": "COLL0001"}], "root": "root",
             "folders": ["/data/local/tmp"],
             "properties": {"ro.product.cpu.abi": "arm64-v8a"})" +
         extra + "}";
}
// A push that fails the way adb reports it.
const std::string kFailingPush =
    R"(, "adb": {"push": {"stdout": "adb: error: failed to copy\n", "exit": 1}})";

class CollectorOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    host_tmp_ = dir_ / "hosttmp";
    fs::create_directories(host_tmp_);
    const char* tmpdir = getenv(kHostTempVariable);
    saved_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    // The pushed build passes through a host temporary file, which must go.
    testing_support::SetEnv(kHostTempVariable, host_tmp_);
    phone_.Attach();
  }
  void TearDown() override { testing_support::SetEnv(kHostTempVariable, saved_tmpdir_); }

  static bool CarriesArm() { return CarriedCollector("collector_arm64").has_value(); }
  // Mark the test skipped when what it needs is missing; the test body
  // returns when IsSkipped() (a skip in a helper does not end the test).
  void NeedArm() {
    if (!CarriesArm()) GTEST_SKIP() << "built without the phone collectors";
  }
  void NeedQemu() {
    NeedArm();
    for (const char* qemu : {"/usr/bin/qemu-aarch64-static", "/usr/bin/qemu-arm-static"}) {
      if (!IsSkipped() && !Runnable(qemu)) GTEST_SKIP() << qemu << " is missing";
    }
  }
  std::string Abi() const { return adb_.Shell({"getprop", "ro.product.cpu.abi"}).text; }
  size_t Pushes() const {
    const std::vector<Argv> calls = phone_.Argvs();
    return std::count_if(calls.begin(), calls.end(),
                         [](const Argv& a) { return !a.empty() && a.front() == "push"; });
  }
  bool HostTempEmpty() const { return fs::is_empty(host_tmp_); }
  Collector Make(const std::string& abi) const { return Collector(adb_, kExe, abi); }

  // The order of these members matters: phone_ is built from dir_ and adb_ from phone_, and
  // members are initialised in the order they are declared.
  TempDir dir_;
  testing_support::SimPhone phone_{dir_.path()};
  std::string host_tmp_;
  std::optional<std::string> saved_tmpdir_;
  ADB adb_ = phone_.Client();
};

TEST(CarriedCollector, CarriedBuildsAreThePhoneBuilds) {
  if (!CarriedCollector("collector_arm64")) GTEST_SKIP() << "built without the phone collectors";
  // ElementsAre checks the order too, so the names must come back sorted.
  EXPECT_THAT(CarriedCollectorNames(),
              ElementsAre("collector_arm", "collector_arm64", "collector_x86", "collector_x86_64"));
  for (const std::string_view name : CarriedCollectorNames()) {
    SCOPED_TRACE(name);
    const auto build = CarriedCollector(name);
    ASSERT_TRUE(build.has_value());
    // The ELF magic number. The literal is in two pieces because a hex escape takes every hex
    // digit that follows: written together, the E would become part of the escape.
    EXPECT_EQ(std::string(build->begin(), build->begin() + 4),
              "\x7F"
              "ELF");
    // The limit is 1024 * 1024 bytes; a build of exactly that size still passes.
    EXPECT_LE(build->size(), 1048576u);
  }
  // Lookup needs the full name; the common stem without an architecture matches nothing.
  EXPECT_FALSE(CarriedCollector("collector").has_value());
}

TEST_F(CollectorOnSimulator, InstallsTheBuildOfTheAbi) {
  NeedArm();
  if (IsSkipped()) return;
  phone_.UseProfile(OwnPhone());
  struct Case {
    const char* abi;
    const char* build;
  } cases[] = {{"armeabi-v7a", "collector_arm"},
               {"arm64-v8a", "collector_arm64"},
               {"x86", "collector_x86"},
               {"x86_64", "collector_x86_64"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abi);
    const support::Result<Collector> got = GetCollector(adb_, "/data/local/tmp/", c.abi);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ExePath, kExe);
    EXPECT_FALSE(got->Installed);
    EXPECT_EQ(&got->Adb(), &adb_);
    EXPECT_EQ(got->Architecture, c.abi);
    const std::span<const unsigned char> bytes = *CarriedCollector(c.build);
    const fs::path on_phone = phone_.PhoneFile(kExe, "COLL0001");
    EXPECT_EQ(ReadFile(on_phone), std::string(bytes.begin(), bytes.end()));
#ifndef _WIN32  // Windows has no executable bit to read on the host
    struct stat st;
    ASSERT_EQ(stat(on_phone.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
#endif
    EXPECT_TRUE(HostTempEmpty());
    EXPECT_TRUE(got->isInstalled());
  }
  // The second install removed the first copy before pushing.
  const std::vector<Argv> calls = phone_.Argvs();
  const auto rm = std::find(calls.begin(), calls.end(), Argv{"shell", "rm", kQuotedExe});
  ASSERT_NE(rm, calls.end());
  ASSERT_NE(rm + 1, calls.end());
  ASSERT_THAT(rm[1], ElementsAre("push", testing::_, kExe));
  const fs::path pushed(rm[1][1]);
  EXPECT_EQ(pushed.parent_path().lexically_normal(),
            fs::path(testing_support::RelayedHostPath(host_tmp_)).lexically_normal());
  EXPECT_THAT(pushed.filename().string(), StartsWith("collector_"));
  EXPECT_TRUE(testing_support::Called(calls, {"shell", "chmod", "+x", kQuotedExe}));
}

TEST_F(CollectorOnSimulator, ListsPhoneFilesWithDigests) {
  NeedQemu();
  if (IsSkipped()) return;
  ASSERT_EQ(Abi(), "arm64-v8a");
  const support::Result<Collector> c = GetCollector(adb_, "/data/local/tmp/", Abi());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->ExePath, kExe);
  EXPECT_TRUE(c->isInstalled());
  EXPECT_TRUE(HostTempEmpty());

  const auto files = c->FindHash("/sdcard/");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_FALSE(files->empty());
  const std::string notes = "/sdcard/Documents/notes.txt";
  const auto it = std::find_if(files->begin(), files->end(),
                               [&](const FileInfo& f) { return f.Path == notes; });
  ASSERT_NE(it, files->end());
  for (const FileInfo& f : *files) EXPECT_TRUE(f.Path.starts_with("/sdcard/")) << f.Path;
  // Asking the phone for the digest ties the expectation to the file the profile really holds, not
  // to a constant copied into the test.
  const std::string md5 = adb_.Shell({"md5sum", support::ShellQuote(notes)}).text;
  EXPECT_EQ(it->MD5, md5.substr(0, md5.find(' ')));
  EXPECT_EQ(it->SHA512.size(), 128u);
  EXPECT_EQ(it->Mode, "-rw-r--r--");

  const auto processes = c->Processes();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
  // A successful call may still hold no list, so the inner optional is checked before it is read
  // twice over.
  ASSERT_TRUE(processes->has_value());
  EXPECT_FALSE((*processes)->empty());
}

TEST_F(CollectorOnSimulator, ThirtyTwoBitPhone) {
  NeedQemu();
  if (IsSkipped()) return;
  // Replaces the profile before Abi() is asked, since the answer depends on it.
  phone_.UseProfile("armv7.json");
  ASSERT_EQ(Abi(), "armeabi-v7a");
  const support::Result<Collector> c = GetCollector(adb_, "/data/local/tmp/", Abi());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The simulator runs a 32-bit ELF under qemu-arm only: listing works only
  // if the 32-bit build was pushed.
  const auto files = c->FindHash("/sdcard/");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_FALSE(files->empty());
  const auto processes = c->Processes();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
}

// A listing finds the collector gone, installs it again, and lists; a
// present collector is not pushed again; Clean removes it, and a second
// Clean fails with the phone's reason.
TEST_F(CollectorOnSimulator, ReinstallsWhenTheCollectorVanished) {
  NeedQemu();
  if (IsSkipped()) return;
  // The apostrophe must survive the trip through the listing, and the empty content makes a file
  // of zero bytes.
  phone_.UseProfile(OwnPhone(), {{"/sdcard/Tree/a", "abc"}, {"/sdcard/Tree/sub/it's", ""}});
  const support::Result<Collector> c = GetCollector(adb_, "/data/local/tmp/", "arm64-v8a");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(Pushes(), 1u);
  // The handle is not told of the removal, so FindHash below must discover it and push a second
  // time.
  ASSERT_TRUE(adb_.Shell({"rm", support::ShellQuote(c->ExePath)}).ok());
  EXPECT_FALSE(c->isInstalled());

  const support::Result<std::vector<FileInfo>> files = c->FindHash("/sdcard/Tree");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_TRUE(c->isInstalled());
  std::vector<std::string> paths;
  for (const FileInfo& f : *files) {
    paths.push_back(f.Path);
    if (f.Path == "/sdcard/Tree/a") {
      // The well-known MD5 test value for the three bytes "abc", which is also why the size is 3.
      EXPECT_EQ(f.MD5, "900150983cd24fb0d6963f7d28e17f72");
      EXPECT_EQ(f.Size, 3);
      EXPECT_EQ(f.Mode, "-rw-r--r--");
    }
  }
  // Sorted first, so the order in which the phone walks the tree does not matter.
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre("/sdcard/Tree/a", "/sdcard/Tree/sub/it's"));
  // Present: no third push; without -H no digests.
  const auto plain = c->Find("/sdcard/Tree");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->size(), 2u);
  for (const FileInfo& f : *plain) EXPECT_EQ(f.MD5, "");
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_TRUE(HostTempEmpty());

  ASSERT_TRUE(c->Clean().has_value());
  EXPECT_FALSE(c->isInstalled());
  const support::Status again = c->Clean();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "exit status 1: rm: /data/local/tmp/collector: No such file or directory");
}

TEST_F(CollectorOnSimulator, UnsupportedAbiPushesNothing) {
  phone_.UseProfile("riscv64.json");
  // No NeedArm here: the ABI must be refused before a build is looked for. Otherwise a binary
  // without collectors would report the missing build instead of the architecture.
  const support::Result<Collector> c = GetCollector(adb_, "/data/local/tmp/", Abi());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "unsupported architecture for collector: riscv64");
  EXPECT_EQ(Pushes(), 0u);
  EXPECT_TRUE(HostTempEmpty());
}

TEST_F(CollectorOnSimulator, UnsupportedAbiAtListingTime) {
  // Make installs nothing, so Find itself has to meet the unknown ABI and refuse it before any
  // push.
  const auto files = Make("mips").Find("/");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "unsupported architecture for collector: mips");
  EXPECT_EQ(Pushes(), 0u);
}

TEST_F(CollectorOnSimulator, MissingBuildIsReported) {
  // The reverse of NeedArm: a given test binary runs either this test or the ones that need the
  // builds.
  if (CarriesArm()) GTEST_SKIP() << "this build carries the phone collectors";
  const support::Status got = Make("arm64-v8a").Install();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "couldn't find the collector binary");
}

TEST_F(CollectorOnSimulator, FailedStepsLeaveNoHostTempFile) {
  NeedArm();
  if (IsSkipped()) return;
  struct Case {
    const char* name;
    std::string profile;
    bool old_copy;  // a collector is on the phone already
    std::string tmp_dir;
    // False where the flow must stop before the push: when the old copy cannot be removed, zero
    // pushes are expected.
    bool push_tried;
    // A plain string becomes an equality matcher, so those cases demand the whole message. The
    // refused file is matched by its start and end, since the host path between them varies.
    testing::Matcher<std::string> error;
  } cases[] = {
      {"push fails", OwnPhone(kFailingPush), false, "/data/local/tmp/", true,
       "exit status 1: adb: error: failed to copy"},
      // adb's reason, which a transfer prints on standard output.
      {"the phone refuses the file", "pixel.json", false, "/system/", true,
       AllOf(StartsWith("exit status 1: adb: error: failed to copy '"),
             EndsWith("' to '/system/collector': remote couldn't create file: "
                      "Permission denied"))},
      {"chmod fails",
       OwnPhone(R"(, "commands": {"chmod +x /data/local/tmp/collector": {"exit": 1}})"), false,
       "/data/local/tmp/", true, "exit status 1"},
      {"removing the old copy fails",
       OwnPhone(R"(, "commands": {"rm /data/local/tmp/collector": {"exit": 1}})"), true,
       "/data/local/tmp/", false, "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone_.UseProfile(c.profile, c.old_copy ? testing_support::PhoneFiles{{kExe, "old"}}
                                            : testing_support::PhoneFiles{});
    // The recorded calls would add up over the cases; with them cleared, the second case expects 1
    // push and not 2.
    phone_.ForgetCalls();
    const support::Result<Collector> got = GetCollector(adb_, c.tmp_dir, "arm64-v8a");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), c.error);
    EXPECT_TRUE(HostTempEmpty());
    EXPECT_EQ(Pushes(), c.push_tried ? 1u : 0u);
  }
}

TEST_F(CollectorOnSimulator, FailedReinstallIsTheResult) {
  NeedArm();
  if (IsSkipped()) return;
  phone_.UseProfile(OwnPhone(kFailingPush));
  testing_support::LogCapture log;
  const Collector c = Make("arm64-v8a");
  // This phone holds no collector, so the listing must install first, and the scripted push
  // failure becomes its own error.
  const auto files = c.Find("/sdcard");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "exit status 1: adb: error: failed to copy");
  const auto processes = c.Processes();
  ASSERT_FALSE(processes.has_value());
  // Contains accepts the line from either listing, at any place in the log.
  EXPECT_THAT(
      log.Lines(),
      testing::Contains(
          "[DEBUG] Impossible to install collector: exit status 1: adb: error: failed to copy"));
  EXPECT_TRUE(HostTempEmpty());
}

TEST_F(CollectorOnSimulator, FailingCommandGivesNoPartialResult) {
  // A collector that prints one good line and then fails.
  phone_.UseProfile(OwnPhone(R"(, "commands": {"/data/local/tmp/collector find /":
                                 {"stdout": "{\"path\":\"/x\"}\n", "exit": 3}})"),
                    {{kExe, "installed"}});
  // The file placed at kExe counts as installed, so no push happens, and the scripted reply needs
  // neither a carried build nor qemu. The good line comes before exit status 3 and must not
  // surface as a short but successful listing.
  const auto files = Make("arm64-v8a").Find("/");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "exit status 3");
  EXPECT_EQ(Pushes(), 0u);
}

}  // namespace
}  // namespace tarnwick::adb
