#include "support/paths/move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace support::paths {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "work");
    fs::create_directories(dir_.path() / "evidence");
    WriteFile(from_, "backup bytes");
    ::chmod(from_.c_str(), 0640);
  }
  void ExpectMoved() {
    EXPECT_FALSE(fs::exists(from_));
    EXPECT_EQ(ReadFile(to_), "backup bytes");
    struct stat st {};
    ASSERT_EQ(::stat(to_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Names(dir_.path() / "evidence"), std::vector<std::string>{"backup.ab"});
  }

  TempDir dir_;
  std::string from_ = dir_ / "work/backup.ab";
  std::string to_ = dir_ / "evidence/backup.ab";
};

TEST_F(MoveTest, RenamesOnOneFileSystem) {
  ASSERT_TRUE(MoveFile(from_, to_));
  ExpectMoved();
}

TEST_F(MoveTest, CopiesSyncsAndRemovesAcrossFileSystems) {
  ASSERT_TRUE(MoveFileByCopy(from_, to_));
  ExpectMoved();
}

TEST_F(MoveTest, ReplacesAnOlderFileButNeverFollowsALinkToIt) {
  WriteFile(dir_ / "outside", "keep me");
  fs::create_symlink(dir_ / "outside", to_);
  ASSERT_TRUE(MoveFileByCopy(from_, to_));
  ExpectMoved();
  EXPECT_EQ(ReadFile(dir_ / "outside"), "keep me");
}

TEST_F(MoveTest, AFailedMoveKeepsTheOriginal) {
  std::string nowhere = dir_ / "missing/backup.ab";
  auto renamed = MoveFile(from_, nowhere);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(),
            "rename " + from_ + " " + nowhere + ": no such file or directory");
  auto copied = MoveFileByCopy(from_, nowhere);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().message().starts_with("open " + nowhere + ".partial-"))
      << copied.error().message();
  EXPECT_EQ(ReadFile(from_), "backup bytes");

  fs::create_symlink(from_, dir_ / "work/link.ab");
  auto linked = MoveFileByCopy(dir_ / "work/link.ab", to_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(Names(dir_.path() / "evidence"), std::vector<std::string>{});
}

TEST_F(MoveTest, MovesBetweenRealFileSystems) {
  struct stat here {
  }, shm{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a second file system here";
  }
  fs::remove(from_);
  std::string from = "/dev/shm/tarnwick-move-test-" + std::to_string(::getpid());
  WriteFile(from, "backup bytes");
  ::chmod(from.c_str(), 0640);
  ASSERT_TRUE(MoveFile(from, to_));
  EXPECT_FALSE(fs::exists(from));
  ExpectMoved();
}

}  // namespace
}  // namespace support::paths
