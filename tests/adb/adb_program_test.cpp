// The Windows build's lookup of adb.exe, on folders of the test's own (the
// rule is the same text on every host; only the separators differ).
#include "adb/adb_program.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

class FindAdbExeTest : public ::testing::Test {
 protected:
  FindAdbExeTest() {
    for (const char* name : {"path1", "path2", "work", "program", "empty"}) {
      fs::create_directory(dir_.path() / name);
    }
  }
  std::string Folder(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string Adb(const std::string& folder) const {
    return JoinHostPath(Folder(folder), "adb.exe");
  }
  void Plant(const std::string& folder) const { testing_support::WriteFile(Adb(folder), "MZ"); }
  ProgramHost Host(std::vector<std::string> folders, const std::string& work) const {
    std::vector<std::string> search;
    for (const std::string& f : folders) search.push_back(f.empty() ? f : Folder(f));
    return {search, Folder(work), JoinHostPath(Folder("program"), "tarnwick.exe")};
  }

  TempDir dir_;
};

TEST_F(FindAdbExeTest, ThePathsFirstMatchWins) {
  Plant("path1");
  Plant("path2");
  Plant("program");
  EXPECT_EQ(FindAdbExe(Host({"empty", "path2", "path1"}, "empty")).value(), Adb("path2"));
}

TEST_F(FindAdbExeTest, FoldersThatAreNotAbsoluteAreSkipped) {
  Plant("path1");
  ProgramHost host = Host({"", "path1"}, "empty");
  host.search_path.insert(host.search_path.begin(), "relative");
  EXPECT_EQ(FindAdbExe(host).value(), Adb("path1"));
}

TEST_F(FindAdbExeTest, AnAdbInTheWorkingFolderIsNeverTakenImplicitly) {
  Plant("path1");
  Plant("work");
  Plant("program");
  // Another adb.exe in the working folder: the lookup fails, the program's is used.
  EXPECT_EQ(FindAdbExe(Host({"path1"}, "work")).value(), Adb("program"));
  // The first match on PATH is the working folder's own: that very file is fine.
  EXPECT_EQ(FindAdbExe(Host({"work", "path1"}, "work")).value(), Adb("work"));
  // No working folder known: nothing to refuse.
  ProgramHost unknown = Host({"path1"}, "work");
  unknown.working_folder = support::Fail("getwd: gone");
  EXPECT_EQ(FindAdbExe(unknown).value(), Adb("path1"));
}

TEST_F(FindAdbExeTest, TheProgramFolderComesLast) {
  Plant("program");
  EXPECT_EQ(FindAdbExe(Host({"path1", "path2"}, "empty")).value(), Adb("program"));
}

TEST_F(FindAdbExeTest, NoAdbAnywhereIsImpossibleToFind) {
  Plant("work");
  auto found = FindAdbExe(Host({"path1"}, "work"));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "Impossible to find ADB");
  ProgramHost no_exe = Host({"path1"}, "empty");
  no_exe.executable_path = support::Fail("GetModuleFileNameW: failed");
  found = FindAdbExe(no_exe);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "GetModuleFileNameW: failed");
}

}  // namespace
}  // namespace tarnwick::adb
