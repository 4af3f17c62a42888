// The checks that stand between phone names and host paths, and the reading
// of the AAPM setting.
#include "modules/phone_copy.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "acquisition/folder_store.h"
#include "adb/phone.h"
#include "modules/intrusion_logs.h"
#include "modules/modules.h"
#include "testing/temp_dir.h"

namespace tarnwick::modules {
namespace {

namespace fs = std::filesystem;
using support::paths::PathRules;

TEST(LocalNameTest, PhonePathsUnderTheFolder) {
  struct Case {
    const char* phone_path;
    std::optional<std::string> posix;  // nullopt: skipped
    std::optional<std::string> windows;
  };
  // A backslash is an ordinary character under POSIX rules but a separator under Windows rules, so
  // ..\..\..\x.txt is skipped there, while a\b.txt climbs nowhere and is kept. The colon in C: and
  // the device names NUL and com1, even with an extension, are refused for Windows alone.
  const Case cases[] = {
      {"/data/anr/traces.txt", "data/anr/traces.txt", "data/anr/traces.txt"},
      {"/data/anr/", "data/anr", "data/anr"},
      {"/", ".", "."},
      {"//proc//kmsg", "proc/kmsg", "proc/kmsg"},
      {"/sdcard/log/x/../../../up.txt", "up.txt", "up.txt"},
      {"/sdcard/log/../../../../tmp/escape.txt", std::nullopt, std::nullopt},
      {"/data/..", ".", "."},
      {"/data/../..", std::nullopt, std::nullopt},
      {"/data/anr/..\\..\\..\\x.txt", "data/anr/..\\..\\..\\x.txt", std::nullopt},
      {"/data/anr/a\\b.txt", "data/anr/a\\b.txt", "data/anr/a\\b.txt"},
      {"/data/C:/x", "data/C:/x", std::nullopt},
      {"/data/anr/NUL", "data/anr/NUL", std::nullopt},
      {"/data/anr/com1.txt", "data/anr/com1.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone_path);
    EXPECT_EQ(LocalName(c.phone_path, PathRules::kPosix), c.posix);
    EXPECT_EQ(LocalName(c.phone_path, PathRules::kWindows), c.windows);
  }
  // The explicit length of 9 carries the embedded NUL into the call; a plain literal would end at
  // /data/a and pass.
  EXPECT_EQ(LocalName(std::string_view("/data/a\0b", 9)), std::nullopt);
}

TEST(ListedFoldersTest, FoldersByTheListingsOwnEvidence) {
  // A path counts as a folder if it ends in a slash or another entry lies below it. /data/anr/su
  // is merely a string prefix of /data/anr/sub, so it must stay out, and /data/anr/empty has no
  // evidence either way and is not reported.
  const std::vector<std::string> listing = {
      "/data/anr/",      "/data/anr/sub", "/data/anr/sub/inner", "/data/anr/sub/inner/t.txt",
      "/data/anr/t.txt", "/data/anr/su",  "/data/log/",          "/data/anr/empty"};
  EXPECT_EQ(ListedFolders(listing), (std::set<std::string>{"/data/anr/", "/data/anr/sub",
                                                           "/data/anr/sub/inner", "/data/log/"}));
}

TEST(MakeFoldersTest, LevelByLevelAndNeverThroughALink) {
  testing_support::TempDir dir;
  std::string base = (dir.path() / "logs").string();
  ASSERT_TRUE(acquisition::MakeFolders(base, "data/anr").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs/data/anr"));
  // An empty relative path asks for the base alone, which exists by now, so this also checks that
  // a repeated call succeeds.
  ASSERT_TRUE(acquisition::MakeFolders(base, "").has_value());

  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "logs/proc");
  auto refused = acquisition::MakeFolders(base, "proc/sub");
  ASSERT_FALSE(refused.has_value());
  // The error names proc, the level where the link stands, rather than the full proc/sub that was
  // asked for.
  EXPECT_EQ(refused.error().message(), "mkdir " + base + "/proc: symbolic link not followed");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// Each copying module makes its place in the folder, once, and names it
// when that fails.
TEST(InitStorageTest, MadeOnceAndNamedInTheFailure) {
  testing_support::TempDir dir;
  adb::ADB client;
  adb::Phone phone(client);
  acquisition::FolderStore store(dir.path().string(), phone);
  const std::pair<std::unique_ptr<Module> (*)(), const char*> modules[] = {
      {NewLogs, "logs"}, {NewTemp, "tmp"}, {NewIntrusionLogs, "intrusion_logs"}};
  for (const auto& [make, folder] : modules) {
    SCOPED_TRACE(folder);
    std::unique_ptr<Module> module = make();
    ASSERT_TRUE(module->InitStorage(store).has_value());
    EXPECT_TRUE(fs::is_directory(dir.path() / folder));
    EXPECT_TRUE(module->InitStorage(store).has_value());  // exists: fine
  }
  // A regular file stands where the store's folder should be, so creating a folder beneath it must
  // fail.
  testing_support::WriteFile(dir.path() / "file", "x");
  acquisition::FolderStore blocked((dir.path() / "file").string(), phone);
  auto failed = NewIntrusionLogs()->InitStorage(blocked);
  ASSERT_FALSE(failed.has_value());
  // Searching backwards from position 0 can match at index 0 alone, which makes this a prefix
  // test.
  EXPECT_EQ(failed.error().message().rfind("failed to create Intrusion Logging folder: mkdir ", 0),
            0u)
      << failed.error().message();
}

TEST(AAPMSettingTest, CompatibleAndEnabled) {
  struct Case {
    const char* output;
    bool compatible;
    bool enabled;
  };
  // Null in any letter case, with white space around it, means the setting is absent, as does
  // empty output. Any other value is compatible, but enabled needs exactly 1 after trimming, so 11
  // does not count.
  const Case cases[] = {
      {"", false, false},       {"null\n", false, false}, {"NULL", false, false},
      {" Null ", false, false}, {"1\n", true, true},      {"0\n", true, false},
      {"2", true, false},       {"11", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    AAPMState state = ReadAAPMSetting(c.output);
    EXPECT_EQ(state.compatible, c.compatible);
    EXPECT_EQ(state.enabled, c.enabled);
  }
}

}  // namespace
}  // namespace tarnwick::modules
