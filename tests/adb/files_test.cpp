// Remote file listing: the parsers with hostile lines, and the three
// listings against the phone simulator's awkward-names phone.
#include "adb/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/sim_phone.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::TempDir;

// Checks remote file listing at two levels: parsers fed with literal text, and the ADB methods
// that run find on a simulated phone. The full form reads six fields a line, the limited form
// takes each line as a path, and ListFiles gives plain strings. Full builds an expected record
// with its arguments in the order find prints them, so table rows read like their input. The
// simulator tests also pin the exact arguments sent and how each method treats a failing find.
FileInfo Full(int64_t time, std::string mode, int64_t size, std::string user, std::string group,
              std::string path) {
  FileInfo f;
  f.ModifiedTime = time;
  f.Mode = std::move(mode);
  f.Size = size;
  f.UserName = std::move(user);
  f.GroupName = std::move(group);
  f.Path = std::move(path);
  return f;
}

// Five fields are split at runs of white space and the sixth is the rest of the line, so "a  b\tc
// " keeps its double space, tab and trailing blank. Without a sixth field there is no record. A
// bad time or size does not drop the line: "12x" gives size 0 and the other fields stand.
TEST(ParseFindFullLine, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<FileInfo> want;
  } cases[] = {
      {"spaces in the name",
       "1700000000.9876543210 644 1024 u0_a123 media_rw /sdcard/My Photos/a b.jpg",
       Full(1700000000, "644", 1024, "u0_a123", "media_rw", "/sdcard/My Photos/a b.jpg")},
      {"a run of spaces and a tab in the name stay", "1 644 2 u g /sdcard/a  b\tc ",
       Full(1, "644", 2, "u", "g", "/sdcard/a  b\tc ")},
      {"runs of white space between fields", "  5\t755  6   root  shell   /system/bin/sh",
       Full(5, "755", 6, "root", "shell", "/system/bin/sh")},
      {"fraction close to the next second", "1700000000.9999999999 644 1 u g /p",
       Full(1700000000, "644", 1, "u", "g", "/p")},
      {"negative time truncates toward zero", "-1.75 644 1 u g /p",
       Full(-1, "644", 1, "u", "g", "/p")},
      {"whole seconds", "1700000000 4755 1 u g /p", Full(1700000000, "4755", 1, "u", "g", "/p")},
      {"exponent form", "1.7e9 644 1 u g /p", Full(1700000000, "644", 1, "u", "g", "/p")},
      {"unparsable time", "12:00 644 1 u g /p", Full(0, "644", 1, "u", "g", "/p")},
      {"not a number", "nan 644 1 u g /p", Full(0, "644", 1, "u", "g", "/p")},
      {"time beyond 64 bits", "99999999999999999999 644 1 u g /p",
       Full(0, "644", 1, "u", "g", "/p")},
      {"size 12x", "1 644 12x u g /p", Full(1, "644", 0, "u", "g", "/p")},
      {"size beyond 64 bits", "1 644 99999999999999999999 u g /p",
       Full(1, "644", 0, "u", "g", "/p")},
      {"numeric owner", "1 600 0 10123 9997 /p", Full(1, "600", 0, "10123", "9997", "/p")},
      {"leading dash name", "1 644 0 u g -rf", Full(1, "644", 0, "u", "g", "-rf")},
      {"five fields", "1 644 0 u g", std::nullopt},
      {"five fields and trailing blanks", "1 644 0 u g  \t", std::nullopt},
      {"diagnostic", "find: '/data': Permission denied", std::nullopt},
      {"rest of a name with a line feed", "feed.txt", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Times are cut, not rounded: 1700000000.9999999999 must stay 1700000000, although the nearest
  // double is 1700000001. For the same reason -1.75 gives -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFindFullLine(c.line), c.want);
  }
}

TEST(ParseFindFullOutput, KeepsTheOrderAndSkipsShortLines) {
  std::vector<std::string> paths;
  // Six lines give three records. The last two imitate a name with a line feed in it: the first
  // part is kept as a path, and "feed" is dropped for lack of fields.
  ParseFindFullOutput("1 644 1 u g /b\nfind: x\n\n2 644 2 u g /a\n1 644 0 u g /sdcard/line\nfeed",
                      [&](const FileInfo& f) { paths.push_back(f.Path); });
  EXPECT_THAT(paths, ElementsAre("/b", "/a", "/sdcard/line"));
}

TEST(ParseFindLimitedOutput, OneRecordPerNonEmptyLine) {
  std::vector<FileInfo> records;
  // With no fields to count, only empty lines can be dropped; " find: kept" stays, leading blank
  // included.
  ParseFindLimitedOutput("/sdcard/a b\n\n-rf\n find: kept",
                         [&](const FileInfo& f) { records.push_back(f); });
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Path, "/sdcard/a b");
  EXPECT_EQ(records[1].Path, "-rf");
  EXPECT_EQ(records[2].Path, " find: kept");
  // A record with nothing but Path set shows that the other fields keep their defaults.
  FileInfo only_path;
  only_path.Path = "-rf";
  EXPECT_EQ(records[1], only_path);
  ParseFindLimitedOutput("", [](const FileInfo&) { ADD_FAILURE() << "record for an empty text"; });
}

TEST(ParseListFilesOutput, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty text", "", {}},
      {"folder first", "/data/log\n/data/log/a", {"/data/log", "/data/log/a"}},
      {"diagnostics dropped",
       "/d\nfind: '/d/x': Permission denied\n/d/find:notes.txt",
       {"/d", "/d/find:notes.txt"}},
      {"other lines unchanged", "/d\n\n /d/ x", {"/d", "", " /d/ x"}},
  };
  // Only a diagnostic at the start of a line is dropped, so "/d/find:notes.txt" stays. Unlike the
  // limited parser, this one keeps an empty line as an empty string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseListFilesOutput(c.text), c.want);
  }
}

// Against the simulator: awkward-names.json keeps odd names under
// /sdcard/Awkward/, fails /vendor/ after printing a line, and has no /cust/.
class ListingOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override { phone_.Attach(); }
  // The argument vector of the last adb invocation.
  std::vector<std::string> LastArgv() const {
    // With no calls recorded the result is empty, as back() on an empty vector is undefined.
    const std::vector<testing_support::Argv> calls = phone_.Argvs();
    return calls.empty() ? std::vector<std::string>{} : calls.back();
  }
  static std::vector<std::string> Paths(const std::vector<FileInfo>& records) {
    std::vector<std::string> paths;
    for (const FileInfo& f : records) paths.push_back(f.Path);
    return paths;
  }

  // Declared in order of dependence: the phone lives in dir_, and the client comes from the phone.
  TempDir dir_;
  testing_support::SimPhone phone_{dir_.path(), "awkward-names.json"};
  ADB adb_ = phone_.Client();
};

// In byte order, as the listings return them: "--help" before "-rf", and "Case.txt" well before
// "case.txt". The bytes \xff\xfe are not valid UTF-8, so names must pass through undecoded.
const char* const kAwkward[] = {
    "/sdcard/Awkward/$(reboot) `id` ;x.txt",
    "/sdcard/Awkward/--help",
    "/sdcard/Awkward/-rf",
    "/sdcard/Awkward/Case.txt",
    "/sdcard/Awkward/bad-\xff\xfe.bin",
    "/sdcard/Awkward/case.txt",
    "/sdcard/Awkward/find:notes.txt",
    "/sdcard/Awkward/it's mine.txt",
    "/sdcard/Awkward/line",  // "line\nfeed.txt": the rest reads as a line of its own
    "/sdcard/Awkward/tab\there.txt",
    "/sdcard/Awkward/trailing space ",
    "/sdcard/Awkward/two  spaces.txt",
};

TEST_F(ListingOnSimulator, FindFullCommand) {
  const auto records = adb_.FindFullCommand("/sdcard/Awkward/");
  ASSERT_TRUE(records.has_value()) << records.error().message();
  // The path and the format are quoted for the phone's shell, but the redirection is not, so that
  // the shell acts on it. The format holds a real line feed, not a backslash and an n.
  EXPECT_THAT(LastArgv(), ElementsAre("shell", "find", "'/sdcard/Awkward/'", "-type", "f",
                                      "-printf", "'%T@ %m %s %u %g %p\n'", "2>", "/dev/null"));
  EXPECT_EQ(Paths(*records), std::vector<std::string>(std::begin(kAwkward), std::end(kAwkward)));
  EXPECT_EQ(records->back(),
            Full(1709282467, "644", 1, "u0_a123", "media_rw", "/sdcard/Awkward/two  spaces.txt"));
}

TEST_F(ListingOnSimulator, FindLimitedCommand) {
  const auto records = adb_.FindLimitedCommand("/sdcard/Awkward/");
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_THAT(LastArgv(),
              ElementsAre("shell", "find", "'/sdcard/Awkward/'", "-type", "f", "2>", "/dev/null"));
  std::vector<std::string> want(std::begin(kAwkward), std::end(kAwkward));
  // Index 9 is the place right after "/sdcard/Awkward/line" at index 8. The limited form makes a
  // record of the rest of that name, which the full form drops.
  want.insert(want.begin() + 9, "feed.txt");
  EXPECT_EQ(Paths(*records), want);
}

TEST_F(ListingOnSimulator, QuotedPathReachesFindIntact) {
  const auto records = adb_.FindLimitedCommand("/sdcard/Awkward/it's mine.txt");
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_THAT(Paths(*records), ElementsAre("/sdcard/Awkward/it's mine.txt"));
  // Index 2 is the path, after "shell" and "find". A single quote cannot stand inside single
  // quotes, so the quoting closes, adds an escaped quote and opens again.
  EXPECT_EQ(LastArgv()[2], "'/sdcard/Awkward/it'\\''s mine.txt'");
}

TEST_F(ListingOnSimulator, FailedFindGivesNoRecords) {
  // One folder prints a line before failing and the other does not exist; either way the caller
  // gets an error and no partial list.
  for (const char* folder : {"/vendor/", "/cust/"}) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(adb_.FindFullCommand(folder).has_value());
    EXPECT_FALSE(adb_.FindLimitedCommand(folder).has_value());
  }
  // A find that succeeds without output is a value with no records, distinct from the failures
  // above.
  const auto empty = adb_.FindLimitedCommand("/data/log/");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(ListingOnSimulator, ListFiles) {
  // No "-type f" is sent here, so folders are listed too, the starting one included.
  const auto listed = adb_.ListFiles("/system/");
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(LastArgv(), ElementsAre("shell", "find", "'/system/'", "2>", "/dev/null"));
  EXPECT_THAT(*listed, ElementsAre("/system/", "/system/bin", "/system/build.prop"));
  // A failing find still gives what it printed; a missing folder gives nothing.
  EXPECT_THAT(*adb_.ListFiles("/vendor/"), ElementsAre("/vendor/", "/vendor/etc"));
  const auto missing = adb_.ListFiles("/cust/");
  // A missing folder is no error for ListFiles, in contrast to the two Find commands above.
  ASSERT_TRUE(missing.has_value());
  EXPECT_THAT(*missing, IsEmpty());
}

}  // namespace
}  // namespace tarnwick::adb
