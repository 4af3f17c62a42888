/*
 * Puts links, folders and other things at a name where output is about to go, and checks what is
 * refused there and with which exact text. Where a write could have gone through to another file,
 * the tests also read that file back, since an error alone would not prove it untouched. Planted
 * names lie in the fixture's temporary folder, and cases that a host cannot set up are left out by
 * the platform conditionals.
 */
#include "support/paths/no_follow.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/base/fd.h"
#include "testing/planted.h"
#include "testing/temp_dir.h"

namespace support::paths {
namespace {

namespace fs = std::filesystem;

// The host's text for a folder above the name that is not there.
std::string NoFolder() {
#ifdef _WIN32
  // Windows has a separate code for a missing parent folder, whereas Linux uses the same error for
  // that and for a missing file.
  return Error::FromWin32("", 3).message();  // ERROR_PATH_NOT_FOUND
#else
  return "no such file or directory";
#endif
}

class NoFollowTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ / name; }
  static std::string Read(const std::string& path) { return testing_support::ReadFile(path); }
  static void Write(const std::string& path, const std::string& text) {
    testing_support::WriteFile(path, text);
  }

  // googletest builds a new fixture object for each test, so names such as "link" and "file" can
  // be used again without meeting those of another test.
  testing_support::TempDir dir_;
};

TEST_F(NoFollowTest, CreateFileRefusesWhatIsNotARegularFile) {
  std::vector<testing_support::Planted> cases = testing_support::PlantedAtTheName();
  // A hard link is a regular file by type, so a check of the type alone would let it pass;
  // truncating it would wipe the content seen under the other name too.
  cases.push_back({"hard link", [](auto& at, auto& outside) { fs::create_hard_link(outside, at); },
                   "the file has other hard links; not written through"});
  int i = 0;
  for (const testing_support::Planted& c : cases) {
    SCOPED_TRACE(c.name);
    // The index gives each case its own pair of names, so leftovers of an earlier case cannot meet
    // the next one.
    const std::string at = P("out" + std::to_string(i)), outside = P("outside" + std::to_string(i));
    ++i;
    Write(outside, "evidence elsewhere");
    c.plant(at, outside);
    Result<int> fd = CreateFileNoFollow(at, 0644);
    // An empty refusal marks a case that must open; the file then has to hold exactly "new", with
    // nothing left of older content.
    if (c.refusal.empty()) {
      ASSERT_TRUE(fd) << fd.error().message();
      Fd owned(*fd);
      ASSERT_TRUE(WriteAll(owned.get(), "new", at));
      ASSERT_TRUE(owned.close(at));
      EXPECT_EQ(Read(at), "new");
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), "open " + at + ": " + c.refusal);
    }
    // Holds for accepted cases as well: opening the name may succeed, but never by writing to the
    // outside file.
    EXPECT_EQ(Read(outside), "evidence elsewhere");
  }
#ifndef _WIN32
  // This path is not in the temporary folder, so the reads above would not notice a file created
  // there.
  EXPECT_FALSE(fs::exists("/nonexistent-target"));
#endif
}

TEST_F(NoFollowTest, CreateFileAppendsWhenAsked) {
  Write(P("elsewhere"), "evidence elsewhere");
  fs::create_hard_link(P("elsewhere"), P("linked.log"));
  // Append mode is no exception: added bytes would show up under the other name just as a
  // truncation would.
  Result<int> linked =
      CreateFileNoFollow(P("linked.log"), 0644, FileAccess::kWriteOnly, ExistingFile::kAppend);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "open " + P("linked.log") + ": the file has other hard links; not written through");
  Write(P("log"), "one\n");
  Result<int> fd =
      CreateFileNoFollow(P("log"), 0644, FileAccess::kWriteOnly, ExistingFile::kAppend);
  ASSERT_TRUE(fd) << fd.error().message();
  Fd owned(*fd);
  ASSERT_TRUE(WriteAll(owned.get(), "two\n", "log"));
  ASSERT_TRUE(owned.close("log"));
  EXPECT_EQ(Read(P("log")), "one\ntwo\n");
}

TEST_F(NoFollowTest, MakeFolderAcceptsOnlyAFolder) {
  fs::create_directory(P("elsewhere"));
  fs::create_directory(P("existing"));
#ifndef _WIN32
  fs::create_directory_symlink(P("elsewhere"), P("link"));
#endif
  Write(P("file"), "x");
  // An empty text stands for success. A folder that already exists is a success, but a link to a
  // folder is refused although its target is one, and a missing parent is an error, not something
  // to create.
  const std::pair<const char*, std::string> cases[] = {
      {"new", ""},
      {"existing", ""},
#ifndef _WIN32
      {"link", "mkdir " + P("link") + ": symbolic link not followed"},
#endif
      {"file", "mkdir " + P("file") + ": not a folder"},
      {"missing/child", "mkdir " + P("missing/child") + ": " + NoFolder()},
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
  // A free name passes, because the other program is then the one to create the file.
  EXPECT_TRUE(RefuseLink(P("absent")));
  EXPECT_TRUE(RefuseLink(P("file")));
#ifndef _WIN32
  fs::create_symlink(P("file"), P("link"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_EQ(RefuseLink(P("link")).error().message(), P("link") + ": symbolic link not followed");
  EXPECT_EQ(RefuseLink(P("fifo")).error().message(), P("fifo") + ": not a regular file");
#endif
  fs::create_directory(P("folder"));
  EXPECT_EQ(RefuseLink(P("folder")).error().message(), P("folder") + ": not a regular file");
  // Must come after the check that accepts "file": this call raises the link count of that very
  // file to 2, and it would then be refused too.
  fs::create_hard_link(P("file"), P("hard"));
  EXPECT_EQ(RefuseLink(P("hard")).error().message(),
            P("hard") + ": the file has other hard links; not written through");
}

#ifdef _WIN32
// A symbolic link at the name is refused, never followed. Windows makes one
// only with the right to (administrators, or developer mode); wine 8 makes
// none at all (CreateSymbolicLinkW answers success and makes nothing, and a
// junction's FSCTL_SET_REPARSE_POINT is not supported), so there the test
// has nothing to check. Wine shows a Unix link as a reparse point, which
// the same check refuses.
TEST_F(NoFollowTest, RefusesAWindowsLink) {
  Write(P("target"), "evidence elsewhere");
  const std::wstring link = fs::path(P("link")).wstring();
  const std::wstring target = fs::path(P("target")).wstring();
  CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Asks for the name itself instead of relying on the call's result; the attributes are those of
  // the link, not of its target.
  if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system makes no symbolic link here";
  }
  Result<int> fd = CreateFileNoFollow(P("link"), 0644);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "open " + P("link") + ": symbolic link not followed");
  EXPECT_EQ(RefuseLink(P("link")).error().message(), P("link") + ": symbolic link not followed");
  EXPECT_EQ(Read(P("target")), "evidence elsewhere");
}

// An output folder given as a drive path is made there; one that Windows
// would not make as written is refused, and nothing is made elsewhere.
TEST_F(NoFollowTest, MakeFolderTakesDrivePathsAndRefusesWhatWindowsWouldChange) {
  const std::string drive = dir_.path().string() + "\\evidence";
  // Makes sure the path really starts with a drive letter, so that the success below shows that
  // this one colon is allowed.
  ASSERT_EQ(drive[1], ':');
  EXPECT_TRUE(MakeFolderNoFollow(drive, 0755));
  EXPECT_TRUE(fs::is_directory(drive));
  const std::pair<std::string, std::string> cases[] = {
      {P("NUL"), "names a Windows device"},
      {P("Com1.case"), "names a Windows device"},
      {P("case."), "has a name that ends in a dot or a space"},
      {P("case "), "has a name that ends in a dot or a space"},
      {P("case:stream"), "holds a colon outside a drive letter"},
      {"\\\\.\\C:", "names a device path"},
  };
  for (const auto& [path, why] : cases) {
    Status made = MakeFolderNoFollow(path, 0755);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error().message(), "mkdir " + path + ": " + why);
  }
  // The listing catches a folder made under a changed name: Windows would turn "case." or "case "
  // into "case", which a look at the requested path alone might not reveal.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"evidence"});
}

// A read-only mode is the read-only attribute on the file made.
TEST_F(NoFollowTest, AReadOnlyModeIsTheAttribute) {
  Result<int> fd = CreateFileNoFollow(P("run.json"), 0400);
  ASSERT_TRUE(fd) << fd.error().message();
  Fd owned(*fd);
  // The mode limits later opens, not the descriptor that created the file, so writing through it
  // still works although 0400 has no write bit.
  ASSERT_TRUE(WriteAll(owned.get(), "{}", "run.json"));
  ASSERT_TRUE(owned.close("run.json"));
  EXPECT_EQ(Read(P("run.json")), "{}");
  EXPECT_NE(GetFileAttributesA(P("run.json").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}
#endif

}  // namespace
}  // namespace support::paths
