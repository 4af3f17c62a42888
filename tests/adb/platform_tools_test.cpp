#include "adb/platform_tools.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "adb/adb_program.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

const unsigned char kAdb[] = {'M', 'Z', 0, 1, 2};
const unsigned char kApi[] = {'d', 'l', 'l'};
const unsigned char kUsb[] = {'u', 's', 'b', '!'};
const support::EmbeddedFile kFiles[] = {
    {"adb.exe", kAdb}, {"AdbWinApi.dll", kApi}, {"AdbWinUsbApi.dll", kUsb}};

#ifdef _WIN32
// The Windows test build carries the stand-in adb.exe and the two
// placeholder libraries, in the order they are deployed and removed.
TEST(PlatformToolsTest, WindowsCarriesTheThreeInOrder) {
  std::vector<std::string> names;
  for (const support::EmbeddedFile& file : getAssets()) names.emplace_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"}));
}

TEST(PlatformToolsTest, DeploysMissingFilesWithTheirContent) {
  TempDir dir;
  DeployedAssets deployed;
  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  EXPECT_EQ(ReadFile(dir / "adb.exe"), std::string("MZ\0\1\2", 5));
  EXPECT_EQ(ReadFile(dir / "AdbWinApi.dll"), "dll");
  EXPECT_EQ(ReadFile(dir / "AdbWinUsbApi.dll"), "usb!");
  EXPECT_EQ(deployed, (DeployedAssets{JoinHostPath(dir.path().string(), "adb.exe"),
                                      JoinHostPath(dir.path().string(), "AdbWinApi.dll"),
                                      JoinHostPath(dir.path().string(), "AdbWinUsbApi.dll")}));
}

// On Windows the three go at the end whether this run deployed them or found them.
TEST(PlatformToolsTest, CleanRemovesTheThreeWhetherDeployedOrFound) {
  TempDir dir;
  DeployedAssets deployed;
  WriteFile(dir / "AdbWinApi.dll", "there before the run");
  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  ASSERT_TRUE(CleanAssets(kFiles, dir.path().string(), deployed));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(deployed.empty());
  TempDir other;
  for (const char* name : {"adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"}) {
    WriteFile(other / name, "found");
  }
  ASSERT_TRUE(CleanAssets(kFiles, other.path().string(), deployed));
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(PlatformToolsTest, CleanStopsAtTheFirstMissingFile) {
  TempDir dir;
  DeployedAssets deployed;
  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  fs::remove(dir / "adb.exe");
  auto cleaned = CleanAssets(kFiles, dir.path().string(), deployed);
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().kind(), support::ErrorKind::kNotFound);
  EXPECT_TRUE(fs::exists(dir / "AdbWinApi.dll"));
  EXPECT_TRUE(fs::exists(dir / "AdbWinUsbApi.dll"));
}
#else
TEST(PlatformToolsTest, LinuxCarriesNothing) {
  EXPECT_TRUE(getAssets().empty());
}

TEST(PlatformToolsTest, DeploysMissingFilesWithTheirContentAndMode) {
  TempDir dir;
  DeployedAssets deployed;
  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  EXPECT_EQ(ReadFile(dir / "adb.exe"), std::string("MZ\0\1\2", 5));
  EXPECT_EQ(ReadFile(dir / "AdbWinApi.dll"), "dll");
  EXPECT_EQ(ReadFile(dir / "AdbWinUsbApi.dll"), "usb!");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "adb.exe").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

TEST(PlatformToolsTest, LeavesExistingFilesUntouched) {
  TempDir dir;
  DeployedAssets deployed;
  WriteFile(dir / "AdbWinApi.dll", "different");
  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  EXPECT_EQ(ReadFile(dir / "AdbWinApi.dll"), "different");
  EXPECT_EQ(ReadFile(dir / "adb.exe").size(), 5u);
}

TEST(PlatformToolsTest, UnwritableFolderIsSkippedSilently) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  DeployedAssets deployed;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PlatformToolsTest, CleanRemovesOnlyWhatDeployWrote) {
  TempDir dir;
  DeployedAssets deployed;
  WriteFile(dir / "AdbWinApi.dll", "the investigator's own copy");
  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  ASSERT_TRUE(CleanAssets(kFiles, dir.path().string(), deployed));
  EXPECT_FALSE(fs::exists(dir / "adb.exe"));
  EXPECT_FALSE(fs::exists(dir / "AdbWinUsbApi.dll"));
  EXPECT_EQ(ReadFile(dir / "AdbWinApi.dll"), "the investigator's own copy");
  // Nothing deployed, nothing removed.
  TempDir other;
  WriteFile(other / "adb.exe", "kept");
  ASSERT_TRUE(CleanAssets(kFiles, other.path().string(), deployed));
  EXPECT_EQ(ReadFile(other / "adb.exe"), "kept");
}

TEST(PlatformToolsTest, CleanStopsAtTheFirstMissingFile) {
  TempDir dir;
  DeployedAssets deployed;
  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  ASSERT_TRUE(CleanAssets(kFiles, dir.path().string(), deployed));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  ASSERT_TRUE(DeployAssets(kFiles, dir.path().string(), deployed));
  fs::remove(dir / "adb.exe");
  auto cleaned = CleanAssets(kFiles, dir.path().string(), deployed);
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().message(),
            "remove " + (dir / "adb.exe") + ": no such file or directory");
  EXPECT_TRUE(fs::exists(dir / "AdbWinApi.dll"));
  EXPECT_TRUE(fs::exists(dir / "AdbWinUsbApi.dll"));
}

#endif

}  // namespace
}  // namespace tarnwick::adb
