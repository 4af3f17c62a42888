// The Windows side of moves, listings and walks.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/write_file.h"
#include "support/paths/file_system.h"
#include "support/paths/folder.h"
#include "support/paths/move.h"
#include "support/paths/no_follow.h"
#include "support/paths/walk.h"
#include "testing/temp_dir.h"

namespace support::paths {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

bool ReadOnly(const std::string& path) {
  return (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
}

class WindowsMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "work");
    fs::create_directories(dir_.path() / "evidence");
    WriteFile(from_, "backup bytes");
  }
  std::vector<std::string> Evidence() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "evidence")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  std::string from_ = dir_ / "work\\backup.ab";
  std::string to_ = dir_ / "evidence\\backup.ab";
};

// MoveFileExW with write-through, replacing what is there as a rename does,
// a read-only file included.
TEST_F(WindowsMoveTest, MovesWithWriteThroughAndReplaces) {
  WriteFile(to_, "older");
  ASSERT_TRUE(SetFileAttributesA(to_.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(MoveFile(from_, to_));
  EXPECT_FALSE(fs::exists(from_));
  EXPECT_EQ(ReadFile(to_), "backup bytes");
  EXPECT_EQ(Evidence(), std::vector<std::string>{"backup.ab"});
}

TEST_F(WindowsMoveTest, CopiesAndKeepsTheReadOnlyAttribute) {
  ASSERT_TRUE(SetFileAttributesA(from_.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(MoveFileByCopy(from_, to_));
  EXPECT_FALSE(fs::exists(from_));
  EXPECT_EQ(ReadFile(to_), "backup bytes");
  EXPECT_TRUE(ReadOnly(to_));
  EXPECT_EQ(Evidence(), std::vector<std::string>{"backup.ab"});
}

TEST_F(WindowsMoveTest, AFailedMoveKeepsTheOriginal) {
  const std::string nowhere = dir_ / "missing\\backup.ab";
  auto renamed = MoveFile(from_, nowhere);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(),
            "rename " + from_ + " " + nowhere + ": " + Error::FromWin32("", 3).message());
  auto copied = MoveFileByCopy(from_, nowhere);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().message().starts_with("open " + nowhere + ".partial-"))
      << copied.error().message();
  EXPECT_EQ(ReadFile(from_), "backup bytes");
  auto refused = MoveFile(from_, dir_ / "evidence\\NUL");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "rename " + (dir_ / "evidence\\NUL") + ": names a Windows device");
  EXPECT_EQ(ReadFile(from_), "backup bytes");
}

// Names in UTF-8, in byte order, whatever Windows lists first.
TEST(WindowsFolderTest, ListsNamesInUtf8AndByteOrder) {
  TempDir dir;
  for (const wchar_t* name : {L"\u00e9t\u00e9.txt", L"B", L"a", L"\U0001f4f1"}) {
    WriteFile(dir.path() / name, "x");
  }
  fs::create_directory(dir.path() / "sub");
  auto folder = Open(dir.path().string(), OpenFlags::kFolder);
  ASSERT_TRUE(folder) << folder.error().message();
  FolderListing listing = ListFolder(folder->get(), "shown");
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(listing.names, (std::vector<std::string>{"B", "a", "sub", "\xc3\xa9t\xc3\xa9.txt",
                                                     "\xf0\x9f\x93\xb1"}));
  auto st = LstatAt(folder->get(), "\xc3\xa9t\xc3\xa9.txt", "shown");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->type, FileType::kRegular);
}

TEST(WindowsWalkTest, WalksBelowTheOpenFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  WriteFile(dir.path() / "a" / "b" / "c", "c");
  WriteFile(dir.path() / "a" / "z", "z");
  WriteFile(dir.path() / "m", "m");
  struct Recording : WalkVisitor {
    Visit Entry(const WalkEntry& entry) override {
      auto fd = entry.Open(OpenFlags::kRead);
      lines.push_back(entry.relative + " " + std::to_string(entry.depth) +
                      (entry.info.type == FileType::kFolder ? " folder" : " file") +
                      (fd ? "" : " " + fd.error().message()));
      return Visit::kContinue;
    }
    std::vector<std::string> lines;
  } visitor;
  auto root = Open(dir.path().string(), OpenFlags::kFolder);
  ASSERT_TRUE(root);
  EXPECT_EQ(Walk(*root, {}, visitor), WalkEnd::kFinished);
  EXPECT_EQ(visitor.lines, (std::vector<std::string>{"a 1 folder", "a/b 2 folder", "a/b/c 3 file",
                                                     "a/z 2 file", "m 1 file"}));
}

// Links planted by the Linux side at configure time (wine cannot make one):
// every no-follow call refuses them, and nothing is written through them.
TEST(WindowsLinkTest, APlantedLinkIsRefusedNeverFollowed) {
  const std::string base = TARNWICK_BINARY_DIR "/tests/support/paths/planted-links";
  if (!fs::exists(base + "/target")) GTEST_SKIP() << "no links planted in " << base;
  const std::string file_link = base + "/file-link";
  const std::string folder_link = base + "/folder-link";

  auto l = Lstat(file_link);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->type, FileType::kLink);
  EXPECT_EQ(Stat(file_link)->type, FileType::kRegular);
  EXPECT_EQ(Lstat(folder_link)->type, FileType::kLink);

  Result<int> created = CreateFileNoFollow(file_link, 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "open " + file_link + ": symbolic link not followed");
  auto opened = Open(file_link, OpenFlags::kReadWrite | OpenFlags::kNoFollow);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().sys_errno(), ELOOP);
  EXPECT_EQ(opened.error().message(), "open " + file_link + ": too many levels of symbolic links");
  auto written = support::WriteFile(file_link, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error.message(), "open " + file_link + ": symbolic link not followed");
  EXPECT_EQ(RefuseLink(file_link).error().message(), file_link + ": symbolic link not followed");
  EXPECT_EQ(MakeFolderNoFollow(folder_link, 0755).error().message(),
            "mkdir " + folder_link + ": symbolic link not followed");
  auto folder = Open(folder_link, OpenFlags::kFolder | OpenFlags::kNoFollow);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().sys_errno(), ELOOP);

  // A walk sees the links as links and enters neither.
  struct Recording : WalkVisitor {
    Visit Entry(const WalkEntry& entry) override {
      lines.push_back(entry.relative + (entry.info.type == FileType::kLink ? " link" : ""));
      return Visit::kContinue;
    }
    std::vector<std::string> lines;
  } visitor;
  auto root = Open(base, OpenFlags::kFolder);
  ASSERT_TRUE(root);
  Walk(*root, {}, visitor);
  EXPECT_EQ(visitor.lines, (std::vector<std::string>{"file-link link", "folder-link link", "target",
                                                     "target-folder"}));

  EXPECT_EQ(ReadFile(base + "/target"), "evidence elsewhere");
  EXPECT_TRUE(fs::is_empty(base + "/target-folder"));
  EXPECT_FALSE(fs::exists(base + "/missing-target"));
}

}  // namespace
}  // namespace support::paths
