#include "support/paths/no_follow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "testing/planted.h"
#include "testing/temp_dir.h"

namespace support::paths {
namespace {

namespace fs = std::filesystem;

class NoFollowTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ / name; }
  static std::string Read(const std::string& path) { return testing_support::ReadFile(path); }
  static void Write(const std::string& path, const std::string& text) {
    testing_support::WriteFile(path, text);
  }

  testing_support::TempDir dir_;
};

TEST_F(NoFollowTest, CreateFileRefusesWhatIsNotARegularFile) {
  std::vector<testing_support::Planted> cases = testing_support::PlantedAtTheName();
  cases.push_back({"hard link", [](auto& at, auto& outside) { fs::create_hard_link(outside, at); },
                   "the file has other hard links; not written through"});
  int i = 0;
  for (const testing_support::Planted& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = P("out" + std::to_string(i)), outside = P("outside" + std::to_string(i));
    ++i;
    Write(outside, "evidence elsewhere");
    c.plant(at, outside);
    Result<int> fd = CreateFileNoFollow(at, 0644);
    if (c.refusal.empty()) {
      ASSERT_TRUE(fd) << fd.error().message();
      ASSERT_EQ(::write(*fd, "new", 3), 3);
      ::close(*fd);
      EXPECT_EQ(Read(at), "new");
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), "open " + at + ": " + c.refusal);
    }
    EXPECT_EQ(Read(outside), "evidence elsewhere");
  }
  EXPECT_FALSE(fs::exists("/nonexistent-target"));
}

TEST_F(NoFollowTest, CreateFileAppendsWhenAsked) {
  Write(P("elsewhere"), "evidence elsewhere");
  fs::create_hard_link(P("elsewhere"), P("linked.log"));
  Result<int> linked =
      CreateFileNoFollow(P("linked.log"), 0644, FileAccess::kWriteOnly, ExistingFile::kAppend);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "open " + P("linked.log") + ": the file has other hard links; not written through");
  Write(P("log"), "one\n");
  Result<int> fd =
      CreateFileNoFollow(P("log"), 0644, FileAccess::kWriteOnly, ExistingFile::kAppend);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(*fd, "two\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(Read(P("log")), "one\ntwo\n");
}

TEST_F(NoFollowTest, MakeFolderAcceptsOnlyAFolder) {
  fs::create_directory(P("elsewhere"));
  fs::create_directory(P("existing"));
  fs::create_directory_symlink(P("elsewhere"), P("link"));
  Write(P("file"), "x");
  const std::pair<const char*, std::string> cases[] = {
      {"new", ""},
      {"existing", ""},
      {"link", "mkdir " + P("link") + ": symbolic link not followed"},
      {"file", "mkdir " + P("file") + ": not a folder"},
      {"missing/child", "mkdir " + P("missing/child") + ": no such file or directory"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Status made = MakeFolderNoFollow(P(name), 0755);
    EXPECT_EQ(made ? "" : made.error().message(), want);
  }
  EXPECT_TRUE(fs::is_directory(P("new")));
}

TEST_F(NoFollowTest, RefuseLinkBeforeAnotherProgramWrites) {
  Write(P("file"), "x");
  fs::create_symlink(P("file"), P("link"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(RefuseLink(P("absent")));
  EXPECT_TRUE(RefuseLink(P("file")));
  EXPECT_EQ(RefuseLink(P("link")).error().message(), P("link") + ": symbolic link not followed");
  EXPECT_EQ(RefuseLink(P("fifo")).error().message(), P("fifo") + ": not a regular file");
  fs::create_hard_link(P("file"), P("hard"));
  EXPECT_EQ(RefuseLink(P("hard")).error().message(),
            P("hard") + ": the file has other hard links; not written through");
}

}  // namespace
}  // namespace support::paths
