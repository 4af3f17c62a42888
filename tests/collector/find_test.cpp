// The native collector's `find` on temporary trees, and its command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "collector/child.h"

namespace collector_test {
namespace {

// Runs the built collector as a child process on temporary trees and compares its listing with
// known values, coreutils, GNU find or lstat. Most tests build a tree, call RunChild, then pick
// lines with LineFor and read single values with Field and Number. LineFor compares raw JSON text,
// whereas Field returns the decoded value, so awkward names look different in the two. The trees
// hold FIFOs, links, closed folders and very deep paths, where a plain walk would hang, stray or
// stop early. The last table covers help texts and command-line errors.
const std::string kCollector = COLLECTOR_EXE;

// A line feed at the end adds no empty line: "a\nb\n" gives two lines, and so does "a\nb". Empty
// output gives none, which the size checks rely on.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The value is copied out because the view points into buffers that end with this call. A missing
// key, or an empty line from a failed LineFor, makes value() throw, and GoogleTest reports that as
// a failure.
std::string Field(const std::string& line, const char* key) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(line);
  simdjson::ondemand::document doc = parser.iterate(json);
  std::string_view value = doc[key].get_string().value();
  return std::string(value);
}

int64_t Number(const std::string& line, const char* key) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(line);
  simdjson::ondemand::document doc = parser.iterate(json);
  return doc[key].get_int64().value();
}

TEST(Find, TwoFilesNoFolders) {
  TempDir dir;
  dir.Write("a", "x");
  std::filesystem::create_directory(dir.path().string() + "/sub");
  dir.Write("sub/b", "y");
  // The doubled slash at the end must not reach the output: the paths below are expected with a
  // single "/".
  const ChildResult r = RunChild({kCollector, "find", dir.path().string() + "//"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  // Neither the start folder nor "sub" gets a line of its own.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/a"), "");
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/sub/b"), "");
}

TEST(Find, ObjectKeysInOrderWithoutDigests) {
  TempDir dir;
  const std::string file = dir.Write("f", "hello");
  // Set explicitly so that the umask of the test run has no say in the expected mode.
  chmod(file.c_str(), 0640);
  struct stat st;
  // Taken after chmod, which moves the changed time, and before the run, so the expected text
  // holds the times the collector will find.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  const ChildResult r = RunChild({kCollector, "find", dir.path()});
  // The whole line is compared as text, which fixes the key order and spacing as well as the
  // values. The context depends on the system, so it is copied from the output and its content is
  // not tested here.
  const std::string want =
      "{\"path\":\"" + file +
      "\",\"size\":5,\"mode\":\"-rw-r-----\",\"user_id\":" + std::to_string(st.st_uid) +
      ",\"group_id\":" + std::to_string(st.st_gid) +
      ",\"changed_time\":" + std::to_string(st.st_ctim.tv_sec) +
      ",\"modified_time\":" + std::to_string(st.st_mtim.tv_sec) +
      ",\"access_time\":" + std::to_string(st.st_atim.tv_sec) + ",\"error\":\"\",\"context\":\"" +
      Field(Lines(r.out).at(0), "context") +
      "\",\"md5\":\"\",\"sha1\":\"\",\"sha256\":\"\",\"sha512\":\"\","
      "\"mime_type\":\"\"}\n";
  EXPECT_EQ(r.out, want);
}

TEST(Find, ModeTexts) {
  TempDir dir;
  const std::string regular = dir.Write("regular", "r");
  chmod(regular.c_str(), 0644);
  const std::string setuid = dir.Write("setuid", "s");
  chmod(setuid.c_str(), 04755);
  // The target is relative and is stored as given, so the link's size is the 7 letters of
  // "regular".
  symlink("regular", (dir.path().string() + "/link").c_str());
  const ChildResult r = RunChild({kCollector, "find", dir.path()});
  EXPECT_EQ(Field(LineFor(r.out, regular), "mode"), "-rw-r--r--");
  EXPECT_EQ(Field(LineFor(r.out, setuid), "mode"), "urwxr-xr-x");
  const std::string link = LineFor(r.out, dir.path().string() + "/link");
  EXPECT_EQ(Field(link, "mode"), "Lrwxrwxrwx");
  EXPECT_EQ(Number(link, "size"), 7);  // the length of the link text
  // A device given as the start itself.
  const ChildResult dev = RunChild({kCollector, "find", "/dev/null"});
  EXPECT_EQ(Field(LineFor(dev.out, "/dev/null"), "mode"), "Dcrw-rw-rw-");
}

TEST(Find, DigestsMatchCoreutils) {
  // All four tools are needed, and the check comes first so that nothing is built for a test that
  // will be skipped.
  for (const char* tool : {"md5sum", "sha1sum", "sha256sum", "sha512sum"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(42);
  std::string big(3 * 1024 * 1024 + 17, '\0');  // more than one read buffer, ragged end
  for (char& c : big) c = static_cast<char>(rng());
  dir.Write("big.bin", big);
  dir.Write("empty", "");
  dir.Write("text.txt", "The quick brown fox\n");
  const ChildResult r = RunChild({kCollector, "find", "-H", dir.path()});
  ASSERT_EQ(r.exit_status, 0);
  for (const char* name : {"big.bin", "empty", "text.txt"}) {
    const std::string path = dir.path().string() + "/" + name;
    const std::string line = LineFor(r.out, path);
    ASSERT_NE(line, "") << name;
    for (const char* key : {"md5", "sha1", "sha256", "sha512"}) {
      const std::string tool = std::string(key) + "sum";
      const ChildResult sum = RunChild({"/usr/bin/" + tool, path});
      // The tools print the digest, then spaces, then the path; the text before the first space is
      // the digest.
      EXPECT_EQ(Field(line, key), sum.out.substr(0, sum.out.find(' '))) << name << " " << key;
    }
  }
  EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/empty"), "md5"),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/empty"), "mime_type"), "");
  EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/text.txt"), "mime_type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/big.bin"), "mime_type"),
            "application/octet-stream");
}

TEST(Find, ContentTypesOfFixtures) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      {"photo.png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01"s, "image/png"},
      {"doc.pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
      {"page.html", "<html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"archive.gz", "\x1F\x8B\x08\0\0\0\0\0\0\x03"s, "application/gzip"},
      {"prog",
       "\x7F"
       "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0"s,
       "application/x-executable"},
  };
  TempDir dir;
  for (const Case& c : cases) dir.Write(c.name, c.content);
  // This uses the long spelling of the flag that other tests give as -H.
  const ChildResult r = RunChild({kCollector, "find", "--hash", dir.path()});
  for (const Case& c : cases) {
    EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/" + c.name), "mime_type"), c.want)
        << c.name;
  }
}

TEST(Find, FifoAndSocketDoNotBlockAndGetNoDigests) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.path().string() + "/fifo").c_str(), 0600), 0);
  // A FIFO without a writer blocks a plain open for reading, and RunChild has no time limit, so a
  // fault here would show as a hang rather than a failed check.
  const ChildResult r = RunChild({kCollector, "find", "-H", dir.path()});
  EXPECT_EQ(r.exit_status, 0);
  const std::string line = LineFor(r.out, dir.path().string() + "/fifo");
  EXPECT_EQ(Field(line, "mode"), "prw-------");
  EXPECT_EQ(Field(line, "md5"), "");
  EXPECT_EQ(Field(line, "mime_type"), "");
}

TEST(Find, LinkBelowStartIsNotFollowed) {
  TempDir dir;
  // The target lies beside the walked folder, not in it, so "inside" can appear in the output only
  // if the link was followed.
  std::filesystem::create_directory(dir.path().string() + "/target");
  dir.Write("target/inside", "i");
  std::filesystem::create_directory(dir.path().string() + "/walk");
  symlink((dir.path().string() + "/target").c_str(), (dir.path().string() + "/walk/link").c_str());
  symlink((dir.path().string() + "/target/inside").c_str(),
          (dir.path().string() + "/walk/filelink").c_str());
  const ChildResult r = RunChild({kCollector, "find", "-H", dir.path().string() + "/walk"});
  const std::vector<std::string> lines = Lines(r.out);
  // The two links themselves, and nothing from behind them.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/walk/link"), "mode"), "Lrwxrwxrwx");
  // A link to a file is not hashed: it is not a regular file itself.
  EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/walk/filelink"), "md5"), "");
  // The start given with a trailing "/" is resolved, so a link to a folder is walked.
  const ChildResult through = RunChild({kCollector, "find", dir.path().string() + "/walk/link/"});
  EXPECT_NE(LineFor(through.out, dir.path().string() + "/walk/link/inside"), "") << through.out;
  // The same start without "/" is the link itself.
  const ChildResult bare = RunChild({kCollector, "find", dir.path().string() + "/walk/link"});
  EXPECT_EQ(Lines(bare.out).size(), 1u);
  EXPECT_EQ(Field(LineFor(bare.out, dir.path().string() + "/walk/link"), "mode"), "Lrwxrwxrwx");
}

TEST(Find, AwkwardNames) {
  TempDir dir;
  // Three bytes here are not valid UTF-8: the FF and the two of a sequence cut short. Each is
  // expected back as its own U+FFFD.
  const std::string bad = "bad\xFFname\xE2\x82";
  dir.Write(bad, "b");
  dir.Write("new\nline \"quoted\" back\\slash", "n");
  const std::string long_name(250, 'L');
  std::string deep = dir.path();
  // Sixteen levels of 251 bytes make 4016, and "/f" adds 2. Linux accepts paths of up to 4095
  // bytes, so the temporary folder's own path may take 77 at most before the calls below fail.
  for (int i = 0; i < 16; ++i) {  // a path of about 4,000 bytes
    deep += "/" + long_name;
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  const std::string deep_file = deep + "/f";
  { std::ofstream(deep_file) << "deep"; }
  const ChildResult r = RunChild({kCollector, "find", "-H", dir.path()});
  ASSERT_EQ(r.exit_status, 0);
  // The three files; the sixteen long folders are walked but not listed.
  EXPECT_EQ(Lines(r.out).size(), 3u);
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/bad\xEF\xBF\xBDname\xEF\xBF\xBD\xEF\xBF\xBD"),
            "")
      << r.out;
  // The name is spelled as it stands in the JSON, with a backslash and n for the line feed,
  // because LineFor does not decode.
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/new\\nline \\\"quoted\\\" back\\\\slash"), "")
      << r.out;
  const std::string deep_line = LineFor(r.out, deep_file);
  ASSERT_NE(deep_line, "");
  EXPECT_EQ(Field(deep_line, "md5"), "6627415e807ee33c7302917216e7da68");  // md5 of "deep"
}

// "path<TAB>size" of every line, sorted.
std::vector<std::string> PathsAndSizes(const std::string& out) {
  std::vector<std::string> rows;
  for (const std::string& line : Lines(out)) {
    rows.push_back(Field(line, "path") + "\t" + std::to_string(Number(line, "size")));
  }
  // The collector may list entries in another order than GNU find, and the set differences that
  // use these rows need sorted input.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(Find, TreeDeeperThanPathMaxListsWhatGnuFindLists) {
  if (!OnPath("find")) GTEST_SKIP() << "GNU find is not installed";
  TempDir dir;
  // 600 folders of 9-byte names: paths of up to 6,000 bytes and more, which
  // no call taking a whole path accepts. The tree is built relative to each
  // folder's descriptor for the same reason.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deepest = dir.path();
  // A failed assertion in here leaves just the lambda, not the test, and it compiles because the
  // lambda returns nothing.
  const auto write_file = [](int folder, const char* name, const std::string& content) {
    const int file = openat(folder, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);
  };
  for (int depth = 1; depth <= 600; ++depth) {
    char name[16];
    std::snprintf(name, sizeof name, "level%04d", depth);
    ASSERT_EQ(mkdirat(fd, name, 0700), 0) << depth;
    const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The parent is closed before the child is checked, so one descriptor at a time is enough for
    // all 600 levels.
    close(fd);
    ASSERT_GE(fd = next, 0) << depth;
    // Each level adds 10 bytes with its slash, so the path ends at 6000 bytes plus the temporary
    // folder's.
    deepest += std::string("/") + name;
    // Files land at levels 150, 300, 450 and 600, so a walk that stops part way down loses a known
    // part of them.
    if (depth % 150 == 0) write_file(fd, "file", std::to_string(depth));
  }
  ASSERT_GT(deepest.size(), 5000u);
  write_file(fd, "deep", "deep");
  // No such name exists in the deepest folder, so the link dangles; it must still be listed, with
  // the 9 bytes of its text as the size.
  ASSERT_EQ(symlinkat("level0001", fd, "link"), 0);
  ASSERT_EQ(mkfifoat(fd, "fifo", 0600), 0);
  close(fd);

  // Folders are left out because the collector does not list them, and the format gives the same
  // rows as PathsAndSizes.
  const ChildResult gnu =
      RunChild({"/usr/bin/find", dir.path(), "!", "-type", "d", "-printf", "%p\t%s\n"});
  ASSERT_EQ(gnu.exit_status, 0) << gnu.err;
  std::vector<std::string> want = Lines(gnu.out);
  std::sort(want.begin(), want.end());
  // Makes sure that GNU find itself got to the bottom; two listings cut at the same depth would
  // otherwise agree.
  ASSERT_TRUE(std::binary_search(want.begin(), want.end(), deepest + "/deep\t4")) << gnu.out;

  const auto expect_listing = [&](const ChildResult& r) {
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> got = PathsAndSizes(r.out);
    // Comparing in both directions reports just the rows that differ, rather than two lists of
    // very long paths.
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(missing, std::vector<std::string>{}) << "listed by GNU find only";
    EXPECT_EQ(extra, std::vector<std::string>{}) << "listed by the collector only";
  };
  const ChildResult r = RunChild({kCollector, "find", "-H", dir.path()});
  expect_listing(r);
  // With this limit a walk that kept a descriptor open for each level would run out long before
  // level 600, so the same listing shows that it manages with few.
  if (OnPath("prlimit")) {
    SCOPED_TRACE("with 40 descriptors for 600 levels");
    expect_listing(
        RunChild({"/usr/bin/prlimit", "--nofile=40:40", kCollector, "find", dir.path()}));
  }
  const std::string deep_line = LineFor(r.out, deepest + "/deep");
  ASSERT_NE(deep_line, "");
  EXPECT_EQ(Field(deep_line, "md5"), "6627415e807ee33c7302917216e7da68");  // md5 of "deep"
  EXPECT_EQ(Field(LineFor(r.out, deepest + "/link"), "mode"), "Lrwxrwxrwx");
}

// Runs the collector as an unprivileged user: directly when the tests are
// not root, through setpriv as nobody when they are.
ChildResult RunUnprivileged(std::vector<std::string> args) {
  args.insert(args.begin(), kCollector);
  // The collector's path is already in front at this point, so setpriv and its options go before
  // it and the rest is left as the command to run.
  if (geteuid() != 0) return RunChild(args);
  // Clearing the groups matters because root's extra groups could still open files to the new
  // user. The "--" ends setpriv's own options, so those of the collector are passed on.
  args.insert(args.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return RunChild(args);
}

TEST(Find, UnreadableEntriesAreSkippedOrListedWithoutDigests) {
  // Root can read files whatever their mode, so the test proves something only under another user.
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running as root and setpriv is missing";
  }
  TempDir dir;
  // The unprivileged user must be able to enter and list the folder.
  chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directory(dir.path().string() + "/closed");
  dir.Write("closed/x", "x");
  chmod(dir.Write("open", "o").c_str(), 0644);
  const std::string secret = dir.Write("secret", "s");
  // Listing a file needs rights on its folder, not on the file, so this one still gets a line, but
  // its content cannot be read for digests.
  chmod(secret.c_str(), 0);
  // Closed last, since writing "closed/x" needs the folder open.
  chmod((dir.path().string() + "/closed").c_str(), 0);
  const ChildResult r = RunUnprivileged({"find", "-H", dir.path()});
  // Launchers such as setpriv use 126 for a program that cannot be executed and 127 for one not
  // found, which happens when the build folder is private to another user.
  if (r.exit_status == 126 || r.exit_status == 127) {
    GTEST_SKIP() << "the unprivileged user cannot start the collector here: " << r.err;
  }
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;  // the closed folder is skipped whole
  EXPECT_EQ(Field(LineFor(r.out, dir.path().string() + "/open"), "md5"),
            "d95679752134a2d9eb61dbd7b91c4bcc");  // md5 of "o"
  const std::string line = LineFor(r.out, secret);
  ASSERT_NE(line, "");
  EXPECT_EQ(Field(line, "mode"), "----------");
  EXPECT_EQ(Field(line, "md5"), "");
  EXPECT_EQ(Field(line, "mime_type"), "");
}

TEST(Find, MissingPathPrintsNothing) {
  const ChildResult r = RunChild({kCollector, "find", "-H", "/no/such/folder"});
  // A start that does not exist is no error to the collector: it ends with 0 and stays silent on
  // both streams.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Find, ManyFilesEachLineWhole) {
  TempDir dir;
  // The sizes run from 0 to 499 bytes, so the empty file is among them and also has a digest of 32
  // characters.
  for (int i = 0; i < 500; ++i) dir.Write("f" + std::to_string(i), std::string(i, 'z'));
  const ChildResult r = RunChild({kCollector, "find", "-H", dir.path()});
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 500u);
  // One parser serves all lines; that works because each document is finished before the next
  // iterate call reuses its buffers.
  simdjson::ondemand::parser parser;
  for (const std::string& line : lines) {
    simdjson::padded_string json(line);
    simdjson::ondemand::document doc;
    ASSERT_EQ(parser.iterate(json).get(doc), simdjson::SUCCESS) << line;
    std::string_view md5;
    // On-demand parsing is lazy, so iterate alone proves little. Reading a key far along the
    // object shows that the line was not cut or mixed with another.
    ASSERT_EQ(doc["md5"].get_string().get(md5), simdjson::SUCCESS) << line;
    EXPECT_EQ(md5.size(), 32u);
  }
}

TEST(CommandLine, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Just the beginning of the help is compared, so the text after it can grow without touching
    // this table.
    std::string out_prefix;
    std::string err;
  } cases[] = {
      {"no command", {}, 0, "Extract information from an Android device.\n\nUsage:\n", ""},
      {"help flag", {"--help"}, 0, "Extract information from an Android device.\n", ""},
      {"find help", {"find", "-h"}, 0, "List files in a given folder\n\nUsage:\n", ""},
      {"ps help", {"help", "ps"}, 0, "List processes running on the phone.\n", ""},
      {"unknown command",
       {"list"},
       1,
       "",
       "Error: unknown command \"list\" for \"android-agent\"\n"
       "Run 'android-agent --help' for usage.\n"},
      {"unknown flag",
       {"find", "--fast", "/"},
       1,
       "",
       "Error: unknown flag: --fast\nRun 'android-agent find --help' for usage.\n"},
      {"unknown shorthand",
       {"ps", "-x"},
       1,
       "",
       "Error: unknown shorthand flag: 'x' in -x\nRun 'android-agent ps --help' for usage.\n"},
      {"hash is find's only",
       {"ps", "-H"},
       1,
       "",
       "Error: unknown shorthand flag: 'H' in -H\nRun 'android-agent ps --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kCollector};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult r = RunChild(argv);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    // For failures the prefix is empty and matches anything, so this check is what shows that
    // errors leave standard output untouched.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
  const ChildResult help = RunChild({kCollector, "find", "--help"});
  // The prefix in the table stops before the flags, so the line for -H is looked up separately,
  // spacing included.
  EXPECT_NE(help.out.find("  -H, --hash   Check the file hash\n"), std::string::npos);
}

}  // namespace
}  // namespace collector_test
