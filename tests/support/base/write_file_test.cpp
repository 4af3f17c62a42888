// WriteFile: what it refuses, that it never writes through an earlier file,
// and what each failure policy leaves behind.
#include "support/base/write_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "testing/planted.h"
#include "testing/temp_dir.h"

namespace support {
namespace {

namespace fs = std::filesystem;

// Runs WriteFile on real files in a temporary directory and checks the returned result with its
// step and message, the content at the path, and the names left in the directory. Earlier files
// are made and contents are read through testing_support, so the function under test does not
// check itself. Each test gets a fresh fixture and so its own dir_. Loops that create files share
// that directory and remove them before the next round, because Names() is compared with a
// complete list.
class WriteFileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ / name; }
  static std::string Read(const std::string& path) { return testing_support::ReadFile(path); }
  static void Write(const std::string& path, const std::string& text) {
    // The qualifier matters: a bare WriteFile here would name the function under test.
    testing_support::WriteFile(path, text);
  }
  // The names in the test folder, temporary files included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so sorting is what lets callers compare with a list
    // written in alphabetical order.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempDir dir_;
};

TEST_F(WriteFileTest, RefusesWhatIsNotARegularFileAndLeavesItAlone) {
  for (const testing_support::Planted& c : testing_support::PlantedAtTheName()) {
    SCOPED_TRACE(c.name);
    const std::string at = P("out.txt");
    const std::string outside = P("outside");
    Write(outside, "outside");
    c.plant(at, outside);
    // symlink_status does not follow a link, so the type compared later is that of the planted
    // entry itself and not of its target.
    const fs::file_status before = fs::symlink_status(at);

    auto written = WriteFile(at, "new", Sync::kYes, OnFailure::kRemove, 0644);
    // An empty refusal marks an entry that WriteFile is expected to replace; otherwise the text is
    // the tail of the expected message.
    if (c.refusal.empty()) {
      ASSERT_TRUE(written) << written.error().error.message();
      EXPECT_EQ(Read(at), "new");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().step, WriteStep::kCreate);
      EXPECT_EQ(written.error().error.message(), "open " + at + ": " + c.refusal);
      EXPECT_EQ(fs::symlink_status(at).type(), before.type());
    }
    // Checked for refusals and successes alike: a write that went through the planted entry to
    // this file would show here.
    EXPECT_EQ(Read(outside), "outside");
    EXPECT_EQ(Names(), (std::vector<std::string>{"out.txt", "outside"}));
    // remove_all also takes a directory with entries, and removes a symlink without touching its
    // target.
    fs::remove_all(at);
    fs::remove(outside);
  }
}

// Both names start as one file with a link count of 2. Writing in place would change the content
// under both; replacing the name leaves each file with a count of 1.
TEST_F(WriteFileTest, AHardLinkAtTheNameKeepsItsOldContent) {
  const std::string at = P("getprop.txt");
  const std::string other = P("other-name");
  Write(other, "planted");
  fs::create_hard_link(other, at);
#ifndef _WIN32
  // The umask belongs to the whole process, so it is fixed for this one call and put back before
  // an assertion can return early. With it, 0666 & ~022 gives the 0644 expected below.
  const mode_t mask = ::umask(022);
#endif
  auto written = WriteFile(at, "collected", Sync::kYes, OnFailure::kRemove, 0666);
#ifndef _WIN32
  ::umask(mask);
#endif
  ASSERT_TRUE(written) << written.error().error.message();
  EXPECT_EQ(Read(at), "collected");
  EXPECT_EQ(Read(other), "planted");
  EXPECT_EQ(fs::hard_link_count(at), 1u);
#ifdef _WIN32
  EXPECT_EQ(GetFileAttributesA(at.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
#else
  struct stat st;
  ASSERT_EQ(::stat(at.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

#ifndef _WIN32
// A file size limit makes the write itself fail part-way, as a full disk
// would (Linux only: Windows has no file size limit for a process).
TEST_F(WriteFileTest, WhatAWriteFailureLeaves) {
  // want_content is compared only when want_names is not empty, as there is no file to read
  // otherwise.
  struct Case {
    const char* name;
    OnFailure on_failure;
    bool earlier_file;
    std::vector<std::string> want_names;
    std::string want_content;
  };
  const Case cases[] = {
      {"removed", OnFailure::kRemove, false, {}, ""},
      {"removed with the earlier file", OnFailure::kRemove, true, {}, ""},
      {"kept cut short", OnFailure::kKeep, false, {"out.txt"}, "0123"},
      {"kept over the earlier file", OnFailure::kKeep, true, {"out.txt"}, "0123"},
  };
  ::signal(SIGXFSZ, SIG_IGN);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write fails with EFBIG instead, the "file too large" expected below.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = P("out.txt");
    // This has to come before the limit is lowered, since "earlier" is 7 bytes and only 4 will
    // fit.
    if (c.earlier_file) Write(at, "earlier");
    rlimit small = saved;
    // Only the soft limit changes; an unprivileged process could not raise the hard limit again.
    // Of the ten bytes "0123456789", the first four fit, which is the "0123" of the kept cases.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = WriteFile(at, "0123456789", Sync::kYes, c.on_failure);
    // Restored before the result is checked, because the limit covers every file this process
    // writes and a failed ASSERT leaves the test at once.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, WriteStep::kWrite);
    EXPECT_EQ(written.error().error.message(), "write " + at + ": file too large");
    EXPECT_EQ(Names(), c.want_names);
    if (!c.want_names.empty()) {
      EXPECT_EQ(Read(at), c.want_content);
    }
    // Removing a name that is already gone is not an error, so the kRemove cases pass here too.
    fs::remove(at);
  }
  ::signal(SIGXFSZ, SIG_DFL);
}
#endif

// Existing::kKeep turns a taken name into a failure at the create step.
TEST_F(WriteFileTest, AKeptNameIsNeverReplaced) {
  const std::string at = P("adb");
  Write(at, "already here");
  auto written = WriteFile(at, "carried", Sync::kNo, OnFailure::kKeep, 0755, Existing::kKeep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::kCreate);
  EXPECT_EQ(written.error().error.message(), "open " + at + ": file exists");
  EXPECT_EQ(Read(at), "already here");
  EXPECT_EQ(Names(), std::vector<std::string>{"adb"});

  // The same arguments succeed on a free name, so the refusal above came from the existing file
  // alone.
  const std::string fresh = P("fastboot");
  ASSERT_TRUE(WriteFile(fresh, "carried", Sync::kNo, OnFailure::kKeep, 0755, Existing::kKeep));
  EXPECT_EQ(Read(fresh), "carried");
}

#ifdef _WIN32
// A mode without the owner's write bit is the read-only attribute; a
// read-only file at the name is replaced, as a rename replaces it on Linux.
TEST_F(WriteFileTest, ReadOnlyIsTheAttributeAndIsReplacedLikeAnyFile) {
  const std::string at = P("hashes.csv");
  ASSERT_TRUE(WriteFile(at, "first", Sync::kYes, OnFailure::kRemove, 0400));
  EXPECT_NE(GetFileAttributesA(at.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(WriteFile(at, "second", Sync::kYes, OnFailure::kRemove, 0644));
  EXPECT_EQ(Read(at), "second");
  // This also fails if the file is missing, since GetFileAttributesA then returns a value with all
  // bits set.
  EXPECT_EQ(GetFileAttributesA(at.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"hashes.csv"});
}

// Names that Windows would not take as they are written are refused before
// anything is made.
TEST_F(WriteFileTest, RefusesNamesWindowsWouldChange) {
  struct Case {
    std::string name;
    std::string why;
  };
  const Case cases[] = {
      {"NUL", "names a Windows device"},
      {"com1.txt", "names a Windows device"},
      {"out.", "has a name that ends in a dot or a space"},
      {"out ", "has a name that ends in a dot or a space"},
      {"out.txt:hidden", "holds a colon outside a drive letter"},
  };
  for (const Case& c : cases) {
    // The name is joined to the directory, so it has to be recognised as the last part of a longer
    // path.
    const std::string at = P(c.name);
    auto written = WriteFile(at, "x");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().step, WriteStep::kCreate);
    EXPECT_EQ(written.error().error.message(), "open " + at + ": " + c.why);
  }
  // Creating the stream in "out.txt:hidden" would leave an "out.txt" in this list.
  EXPECT_EQ(Names(), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace support
