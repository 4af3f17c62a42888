// The collector bridge end to end against a stand-in adb whose phone paths
// are host paths; the pushed ARM build runs under qemu-user.
#include "adb/collector.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adb/carried_collector.h"
#include "log/logger.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr const char* kQemu64 = "/usr/bin/qemu-aarch64-static";

class CollectorBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_ = dir_ / "phone/";
    host_tmp_ = dir_ / "hosttmp";
    log_ = dir_ / "adb.log";
    fs::create_directories(phone_);
    fs::create_directories(host_tmp_);
    adb_.ExePath = TARNWICK_SOURCE_DIR "/tests/adb/fake_adb_for_collector.sh";
    saved_tmpdir_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", host_tmp_.c_str(), 1);
    setenv("FAKE_ADB_LOG", log_.c_str(), 1);
    setenv("FAKE_ADB_COLLECTOR", (phone_ + "collector").c_str(), 1);
    setenv("FAKE_ADB_QEMU", kQemu64, 1);
    unsetenv("FAKE_ADB_FAIL");
  }
  void TearDown() override {
    if (saved_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    }
    unsetenv("FAKE_ADB_FAIL");
  }

  static bool CarriesArm() { return CarriedCollector("collector_arm64").has_value(); }
  // Mark the test skipped when what it needs is missing; the test body
  // returns when IsSkipped() (a skip in a helper does not end the test).
  void NeedArm() {
    if (!CarriesArm()) GTEST_SKIP() << "built without the ARM collectors";
  }
  void NeedQemu() {
    NeedArm();
    if (!IsSkipped() && access(kQemu64, X_OK) != 0) GTEST_SKIP() << kQemu64 << " is missing";
  }
  bool HostTempEmpty() const { return fs::is_empty(host_tmp_); }
  std::string Log() const { return ReadFile(log_); }
  Collector Make(const std::string& abi) const {
    Collector c;
    c.ExePath = phone_ + "collector";
    c.Adb = &adb_;
    c.Architecture = abi;
    return c;
  }

  TempDir dir_;
  std::string phone_, host_tmp_, log_, saved_tmpdir_;
  ADB adb_;
};

TEST_F(CollectorBridge, InstallsTheBuildOfTheAbi) {
  NeedArm();
  if (IsSkipped()) return;
  struct Case {
    const char* abi;
    const char* build;
  } cases[] = {{"armeabi-v7a", "collector_arm"}, {"arm64-v8a", "collector_arm64"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abi);
    const support::Result<Collector> got = GetCollector(adb_, phone_, c.abi);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ExePath, phone_ + "collector");
    EXPECT_FALSE(got->Installed);
    EXPECT_EQ(got->Adb, &adb_);
    EXPECT_EQ(got->Architecture, c.abi);
    const std::span<const unsigned char> bytes = *CarriedCollector(c.build);
    EXPECT_EQ(ReadFile(got->ExePath), std::string(bytes.begin(), bytes.end()));
    struct stat st;
    ASSERT_EQ(stat(got->ExePath.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    EXPECT_TRUE(HostTempEmpty());
    EXPECT_TRUE(got->isInstalled());
  }
  // The second install removed the first copy before pushing.
  const std::string log = Log();
  const std::string exe = "'" + phone_ + "collector'";
  EXPECT_NE(log.find("shell rm " + exe + "\npush "), std::string::npos) << log;
  EXPECT_NE(log.find("shell chmod +x " + exe + "\n"), std::string::npos) << log;
}

TEST_F(CollectorBridge, CarriedBuildsAreTheCrossBuilds) {
  NeedArm();
  if (IsSkipped()) return;
  const auto arm = CarriedCollector("collector_arm");
  ASSERT_TRUE(arm.has_value());
  EXPECT_EQ(std::string(arm->begin(), arm->begin() + 4),
            "\x7F"
            "ELF");
  EXPECT_LE(arm->size(), 1048576u);
  EXPECT_LE(CarriedCollector("collector_arm64")->size(), 1048576u);
  EXPECT_FALSE(CarriedCollector("collector").has_value());
}

TEST_F(CollectorBridge, UnsupportedAbiPushesNothing) {
  const support::Result<Collector> got = GetCollector(adb_, phone_, "x86_64");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported architecture for collector: x86_64");
  EXPECT_EQ(Log().find("push"), std::string::npos);
  EXPECT_TRUE(HostTempEmpty());
}

TEST_F(CollectorBridge, MissingBuildIsReported) {
  if (CarriesArm()) GTEST_SKIP() << "this build carries the ARM collectors";
  const support::Status got = Make("arm64-v8a").Install();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "couldn't find the collector binary");
}

TEST_F(CollectorBridge, FailedStepsLeaveNoHostTempFile) {
  NeedArm();
  if (IsSkipped()) return;
  struct Case {
    const char* fail;
    bool old_copy;
    bool push_tried;
    const char* error;  // adb's standard error line follows the status
  } cases[] = {{"push", false, true, "exit status 1: adb: error: failed to copy"},
               {"chmod", false, true, "exit status 1"},
               {"rm", true, false, "exit status 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    fs::remove(phone_ + "collector");
    fs::remove(log_);
    if (c.old_copy) WriteFile(phone_ + "collector", "old");
    setenv("FAKE_ADB_FAIL", c.fail, 1);
    const support::Status got = Make("arm64-v8a").Install();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(HostTempEmpty());
    EXPECT_EQ(Log().find("\npush ") != std::string::npos, c.push_tried) << Log();
  }
}

TEST_F(CollectorBridge, FindReinstallsAVanishedCollector) {
  NeedQemu();
  if (IsSkipped()) return;
  const support::Result<Collector> c = GetCollector(adb_, phone_, "arm64-v8a");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const std::string tree = dir_ / "tree";
  fs::create_directories(tree + "/sub");
  WriteFile(tree + "/a", "abc");
  WriteFile(tree + "/sub/it's", "");
  fs::remove(c->ExePath);
  const support::Result<std::vector<FileInfo>> files = c->FindHash(tree);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_TRUE(fs::exists(c->ExePath));
  ASSERT_EQ(files->size(), 2u);
  std::vector<std::string> paths;
  for (const FileInfo& f : *files) {
    paths.push_back(f.Path);
    if (f.Path == tree + "/a") {
      EXPECT_EQ(f.MD5, "900150983cd24fb0d6963f7d28e17f72");
      EXPECT_EQ(f.Size, 3);
      EXPECT_EQ(f.Mode, "-rw-r--r--");
    }
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{tree + "/a", tree + "/sub/it's"}));
  // Without -H no digests.
  const auto plain = c->Find(tree);
  ASSERT_TRUE(plain.has_value());
  for (const FileInfo& f : *plain) EXPECT_EQ(f.MD5, "");
  EXPECT_TRUE(HostTempEmpty());
}

TEST_F(CollectorBridge, FailedReinstallIsTheResult) {
  NeedArm();
  if (IsSkipped()) return;
  support::StringWriter sink;
  auto close = log::Get().EnableWriterLog(log::DEBUG, &sink);
  ASSERT_TRUE(close.has_value());
  setenv("FAKE_ADB_FAIL", "push", 1);
  const Collector c = Make("arm64-v8a");
  const auto files = c.Find(dir_ / "tree");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "exit status 1: adb: error: failed to copy");
  const auto processes = c.Processes();
  ASSERT_FALSE(processes.has_value());
  (*close)();
  EXPECT_NE(
      sink.text().find(
          "[DEBUG] Impossible to install collector: exit status 1: adb: error: failed to copy\n"),
      std::string::npos)
      << sink.text();
  EXPECT_TRUE(HostTempEmpty());
}

TEST_F(CollectorBridge, UnsupportedAbiAtListingTime) {
  const auto files = Make("x86").Find("/");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "unsupported architecture for collector: x86");
}

TEST_F(CollectorBridge, ProcessesAndClean) {
  NeedQemu();
  if (IsSkipped()) return;
  const support::Result<Collector> c = GetCollector(adb_, phone_, "arm64-v8a");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const auto processes = c->Processes();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
  ASSERT_TRUE(processes->has_value());
  EXPECT_FALSE((*processes)->empty());
  EXPECT_TRUE(c->Clean().has_value());
  EXPECT_FALSE(fs::exists(c->ExePath));
  const support::Status again = c->Clean();
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), testing::StartsWith("exit status 1: rm: cannot remove "));
}

TEST_F(CollectorBridge, FailingCommandGivesNoPartialResult) {
  NeedArm();
  if (IsSkipped()) return;
  // A "collector" that prints one good line and then fails.
  const Collector c = Make("arm64-v8a");
  WriteFile(c.ExePath, "#!/bin/sh\necho '{\"path\":\"/x\"}'\nexit 3\n");
  fs::permissions(c.ExePath, fs::perms::owner_all);
  setenv("FAKE_ADB_QEMU", "", 1);
  const auto files = c.Find("/");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "exit status 3");
}

}  // namespace
}  // namespace tarnwick::adb
