// The collector bridge against the phone simulator: the carried builds are
// pushed into the simulated phone and run there under qemu-user.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adb/carried_collector.h"
#include "adb/collector.h"
#include "support/base/quote.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

// Drives the collector bridge end to end through a simulated adb: each test asks GetCollector for
// an install in a phone folder, and the successful ones list files or processes through the handle
// it returns. The fixture steers the simulator through environment variables, so these must be in
// place before the first adb call. Afterwards the simulator's log tells how many pushes were made,
// and a private host temporary folder shows whether an install left a file behind.
const std::string kSimulator = TARNWICK_SOURCE_DIR "/tests/simulator";

class CollectorOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CarriedCollector("collector_arm64")) GTEST_SKIP() << "built without the ARM collectors";
    // Both emulators are required whatever the profile, as the tests run 64-bit and 32-bit builds.
    // A skip returns before any variable is set; TearDown still runs, and unsetting an absent name
    // does nothing.
    for (const char* qemu : {"/usr/bin/qemu-aarch64-static", "/usr/bin/qemu-arm-static"}) {
      if (access(qemu, X_OK) != 0) GTEST_SKIP() << qemu << " is missing";
    }
    host_tmp_ = dir_ / "hosttmp";
    fs::create_directories(host_tmp_);
    // The folder holds nothing else, so a single leftover from an install makes HostTempEmpty
    // false.
    setenv("TMPDIR", host_tmp_.c_str(), 1);
    setenv("TARNWICK_SIM_STATE", (dir_ / "state").c_str(), 1);
    setenv("TARNWICK_SIM_LOG", (dir_ / "adb.log").c_str(), 1);
    UseProfile("pixel.json");
    adb_.ExePath = kSimulator + "/bin/adb";
  }
  void TearDown() override {
    for (const char* name :
         {"TMPDIR", "TARNWICK_SIM_STATE", "TARNWICK_SIM_LOG", "TARNWICK_SIM_PROFILE"}) {
      unsetenv(name);
    }
  }
  // Call this before Abi() and GetCollector: the ABI the phone reports comes from the profile in
  // force.
  void UseProfile(const std::string& name) {
    setenv("TARNWICK_SIM_PROFILE", (kSimulator + "/profiles/" + name).c_str(), 1);
  }
  std::string Abi() const { return adb_.Shell({"getprop", "ro.product.cpu.abi"}).text; }
  // Counts the quoted word in the log text without parsing it. The search resumes one character
  // past each hit, so two logged pushes give 2 and none give 0. The log lies in the test's own
  // folder, so the count starts fresh with each test.
  size_t Pushes() const {
    const std::string log = ReadFile(dir_ / "adb.log");
    size_t n = 0;
    for (size_t at = log.find("\"push\""); at != std::string::npos;
         at = log.find("\"push\"", at + 1)) {
      ++n;
    }
    return n;
  }
  bool HostTempEmpty() const { return fs::is_empty(host_tmp_); }

  TempDir dir_;
  std::string host_tmp_;
  ADB adb_;
};

TEST_F(CollectorOnSimulator, ListsPhoneFilesWithDigests) {
  ASSERT_EQ(Abi(), "arm64-v8a");
  const support::Result<Collector> c = GetCollector(adb_, "/data/local/tmp/", Abi());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->ExePath, "/data/local/tmp/collector");
  EXPECT_TRUE(c->isInstalled());
  EXPECT_TRUE(HostTempEmpty());

  const auto files = c->FindHash("/sdcard/");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_FALSE(files->empty());
  const std::string notes = "/sdcard/Documents/notes.txt";
  // Looked up by path, so the order of the listing does not matter.
  const auto it = std::find_if(files->begin(), files->end(),
                               [&](const FileInfo& f) { return f.Path == notes; });
  ASSERT_NE(it, files->end());
  for (const FileInfo& f : *files) EXPECT_TRUE(f.Path.starts_with("/sdcard/")) << f.Path;
  // The phone's own md5sum gives the expected value. It prints the digest, a space and the name,
  // so cutting at the first space leaves the digest.
  const std::string md5 = adb_.Shell({"md5sum", support::ShellQuote(notes)}).text;
  EXPECT_EQ(it->MD5, md5.substr(0, md5.find(' ')));
  // SHA-512 has 64 bytes, printed as two hex digits each.
  EXPECT_EQ(it->SHA512.size(), 128u);
  EXPECT_EQ(it->Mode, "-rw-r--r--");

  const auto processes = c->Processes();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();
  // The result wraps an optional: success and presence are separate questions, and both must hold
  // before the list is read.
  ASSERT_TRUE(processes->has_value());
  EXPECT_FALSE((*processes)->empty());
}

TEST_F(CollectorOnSimulator, ReinstallsWhenTheCollectorVanished) {
  const support::Result<Collector> c = GetCollector(adb_, "/data/local/tmp/", Abi());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(Pushes(), 1u);
  // Deleted without telling the handle, so Find has to notice the loss by itself.
  ASSERT_TRUE(adb_.Shell({"rm", support::ShellQuote(c->ExePath)}).ok());
  EXPECT_FALSE(c->isInstalled());
  const auto files = c->Find("/sdcard/Documents");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->size(), 1u);
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_TRUE(c->isInstalled());
  // Present: no third push.
  ASSERT_TRUE(c->Find("/sdcard/Documents").has_value());
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_TRUE(HostTempEmpty());

  ASSERT_TRUE(c->Clean().has_value());
  EXPECT_FALSE(c->isInstalled());
}

TEST_F(CollectorOnSimulator, ThirtyTwoBitPhone) {
  UseProfile("armv7.json");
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

TEST_F(CollectorOnSimulator, UnsupportedAbiPushesNothing) {
  UseProfile("emulator-x86_64.json");
  const support::Result<Collector> c = GetCollector(adb_, "/data/local/tmp/", Abi());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "unsupported architecture for collector: x86_64");
  EXPECT_EQ(Pushes(), 0u);
  EXPECT_TRUE(HostTempEmpty());
}

TEST_F(CollectorOnSimulator, FailedPushLeavesNoHostTempFile) {
  // The simulated phone refuses files in this folder, so the push is tried and fails once the host
  // file already exists; the error path has to remove that file.
  const support::Result<Collector> c = GetCollector(adb_, "/system/", Abi());
  ASSERT_FALSE(c.has_value());
  // adb's reason, which a transfer prints on standard output.
  EXPECT_THAT(c.error().message(),
              testing::StartsWith("exit status 1: adb: error: failed to copy '"));
  EXPECT_THAT(c.error().message(),
              testing::EndsWith("' to '/system/collector': remote couldn't create file: "
                                "Permission denied"));
  EXPECT_EQ(Pushes(), 1u);
  EXPECT_TRUE(HostTempEmpty());
}

}  // namespace
}  // namespace tarnwick::adb
