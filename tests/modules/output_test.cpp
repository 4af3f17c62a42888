// The normal-mode side of the output operations: the same name rule as the
// archive, and no writing through what was planted in a reused folder.
#include "modules/output.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "acquisition/folder_store.h"
#include "adb/phone.h"
#include "testing/temp_dir.h"

namespace tarnwick::modules {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(OutputTest, NamesTheArchiveRefusesAreRefusedInTheFolder) {
  TempDir dir;
  // The folder "sub" really exists, so "sub/../../escaped.txt" would resolve on disk to a place
  // beside "case". Its refusal therefore comes from the name and not from a missing folder.
  fs::create_directories(dir.path() / "case" / "sub");
  adb::ADB client;
  adb::Phone phone(client);
  acquisition::FolderStore acq((dir.path() / "case").string(), phone);
  // An empty second string means that the save must succeed; otherwise it is the whole error
  // message, the same for text and for JSON.
  const std::pair<const char*, const char*> cases[] = {
      {"../escaped.txt", "unsafe zip entry name: \"../escaped.txt\""},
      {"sub/../../escaped.txt", "unsafe zip entry name: \"sub/../../escaped.txt\""},
      {"/tmp/escaped.txt", "unsafe zip entry name: \"/tmp/escaped.txt\""},
      {".", "unsafe zip entry name: \".\""},
      {"sub/kept.txt", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    support::Status text = saveStringToAcquisition(acq, name, "x");
    EXPECT_EQ(text ? "" : text.error().message(), want);
    const std::string json = "[]";
    support::Status data = saveJsonToAcquisition(acq, name, json);
    EXPECT_EQ(data ? "" : data.error().message(), want);
  }
  // Both relative escapes, taken from "case", would land on this one path.
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
  // The text "x" was saved under this name first, so "[]" also shows that a second save replaces
  // the first.
  EXPECT_EQ(ReadFile(dir.path() / "case" / "sub" / "kept.txt"), "[]");
}

TEST(OutputTest, APlantedLinkIsNotWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir.path() / "case");
  WriteFile(dir.path() / "outside.txt", "evidence elsewhere");
  // The link stands exactly where the module's output goes, and its target exists, so an open that
  // followed it would succeed.
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "case" / "getprop.txt");
  adb::ADB client;
  adb::Phone phone(client);
  acquisition::FolderStore acq((dir.path() / "case").string(), phone);
  const std::string path = acq.Folder() + "/getprop.txt";
  support::Status s = saveStringToAcquisition(acq, "getprop.txt", "[ro.serialno]: [x]");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create file \"" + path + "\": open " + path +
                                     ": symbolic link not followed");
  // The unchanged text shows that the target was neither truncated nor written before the refusal.
  EXPECT_EQ(ReadFile(dir.path() / "outside.txt"), "evidence elsewhere");
}

}  // namespace
}  // namespace tarnwick::modules
