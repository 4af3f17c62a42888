#include "support/paths/move.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>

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

// Bytes that no copy could get right by chance: `size` of seeded noise.
std::string Noise(size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A folder of its own under /dev/shm, removed with its files at the end;
// empty() when /dev/shm is missing or on the file system of `beside`.
class ShmDir {
 public:
  explicit ShmDir(const fs::path& beside) {
    struct stat here {
    }, shm{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(beside.c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev) {
      return;
    }
    std::string pattern = "/dev/shm/tarnwick-move-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ShmDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  bool empty() const { return path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Restores the first copy way at the end of a test.
struct FirstWay {
  explicit FirstWay(CopyWay way) { SetFirstCopyWayForTesting(way); }
  ~FirstWay() { SetFirstCopyWayForTesting(CopyWay::kCopyFileRange); }
};

constexpr CopyWay kWays[] = {CopyWay::kCopyFileRange, CopyWay::kReadWrite};
const char* WayName(CopyWay way) {
  switch (way) {
    case CopyWay::kCopyFileRange:
      return "copy_file_range";
    case CopyWay::kReadWrite:
      return "read and write";
  }
  return "?";
}

// Moves files of awkward sizes from `from_folder` to `to_folder` by copy,
// starting with each way in turn, and checks every byte, the mode, and that
// nothing but the moved file is left in either folder.
void ExpectEveryWayMovesWhole(const fs::path& from_folder, const fs::path& to_folder) {
  struct Case {
    size_t size;
    mode_t mode;
  };
  const Case cases[] = {
      {0, 0600},                 // empty
      {4 << 20, 0640},           // whole buffers
      {(9 << 20) + 4321, 0444},  // past a kernel call's share, no buffer's multiple
  };
  for (CopyWay way : kWays) {
    FirstWay first(way);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(WayName(way)) + ", " + std::to_string(c.size) + " bytes");
      const std::string bytes = Noise(c.size, c.size + static_cast<std::uint64_t>(way));
      const std::string from = from_folder / "bugreport.zip";
      const std::string to = to_folder / "bugreport.zip";
      WriteFile(from, bytes);
      ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
      ASSERT_TRUE(MoveFileByCopy(from, to));
      EXPECT_FALSE(fs::exists(from));
      EXPECT_TRUE(ReadFile(to) == bytes);  // not EXPECT_EQ: megabytes of noise
      struct stat st {};
      ASSERT_EQ(::stat(to.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(Names(to_folder), std::vector<std::string>{"bugreport.zip"});
      EXPECT_EQ(Names(from_folder), std::vector<std::string>{});
      fs::remove(to);
    }
  }
}

TEST_F(MoveTest, EveryWayOfCopyingKeepsEveryByteAndTheMode) {
  fs::remove(from_);
  ExpectEveryWayMovesWhole(dir_ / "work", dir_ / "evidence");
}

TEST_F(MoveTest, EveryWayOfCopyingKeepsEveryByteBetweenFileSystems) {
  ShmDir shm(dir_.path());
  if (shm.empty()) GTEST_SKIP() << "/dev/shm is missing or not a second file system here";
  fs::remove(from_);
  ExpectEveryWayMovesWhole(shm.path(), dir_ / "evidence");
  ExpectEveryWayMovesWhole(dir_ / "work", shm.path());
}

// A copy that the file system refuses to let grow (as a full disk does) fails
// with the refused write, keeps the original and leaves no partial copy.
TEST_F(MoveTest, ARefusedWriteKeepsTheOriginalAndLeavesNoCopy) {
  ShmDir shm(dir_.path());
  const std::string bytes = Noise((3 << 20) + 77, 7);
  struct Place {
    const char* name;
    fs::path from_folder;
  };
  std::vector<Place> places = {{"one file system", dir_ / "work"}};
  if (!shm.empty()) places.push_back({"from /dev/shm", shm.path()});

  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (CopyWay way : kWays) {
    FirstWay first(way);
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(WayName(way)) + ", " + place.name);
      const std::string from = place.from_folder / "backup.ab";
      WriteFile(from, bytes);
      rlimit small = saved;
      small.rlim_cur = 1 << 20;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      auto moved = MoveFileByCopy(from, to_);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
      ASSERT_FALSE(moved);
      const std::string& message = moved.error().message();
      EXPECT_TRUE(message.starts_with("write " + to_ + ".partial-")) << message;
      EXPECT_TRUE(message.ends_with(": file too large")) << message;
      EXPECT_EQ(moved.error().sys_errno(), EFBIG);
      EXPECT_TRUE(ReadFile(from) == bytes);
      EXPECT_EQ(Names(dir_ / "evidence"), std::vector<std::string>{});
      fs::remove(from);
    }
  }
  ::signal(SIGXFSZ, SIG_DFL);
}

// A file that does not hold the bytes its size claims (here one of /proc,
// always of size 0) is copied to its end but not taken for whole.
TEST_F(MoveTest, ACopyThatDoesNotMatchTheFilesSizeIsNotWhole) {
  for (CopyWay way : kWays) {
    SCOPED_TRACE(WayName(way));
    FirstWay first(way);
    auto moved = MoveFileByCopy("/proc/self/status", to_);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(
        moved.error().message().starts_with("copy /proc/self/status: changed while it "
                                            "was copied ("))
        << moved.error().message();
    EXPECT_TRUE(moved.error().message().ends_with(" bytes copied, 0 now)"))
        << moved.error().message();
    EXPECT_EQ(Names(dir_ / "evidence"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace support::paths
