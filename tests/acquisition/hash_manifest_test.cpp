#include "acquisition/hash_manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/base/strings.h"
#include "support/process/process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnwick::acquisition {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Expected SHA-256 digests, in lower-case hex, of the contents the samples use: an empty file,
// "abc", and "hello" with its newline.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kHello = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission, set-id and sticky bits: a read-only regular file,
// 0100400, gives 0400.
mode_t Mode(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The sample folder: names chosen to exercise byte order, quoting and depth.
void MakeSample(const fs::path& root) {
  fs::create_directories(root / "sub" / "deeper");
  // Stays empty, and so adds no row to the manifest.
  fs::create_directories(root / "apks");
  WriteFile(root / "b.txt", "abc");
  WriteFile(root / "a,comma.txt", "");
  WriteFile(root / "quote\"d", "hello\n");
  WriteFile(root / "Z", "");
  WriteFile(root / "sub" / "inner", "abc");
  WriteFile(root / "sub" / "deeper" / "x", "");
  // An old manifest is already in place, so the tests also show that it is replaced and gets no
  // row of its own.
  WriteFile(root / "hashes.csv", "stale manifest from an earlier run\n");
}

// Rows follow byte order, so "Z" (0x5A) comes before "a" (0x61), and sub/deeper/x before
// sub/inner. The comma and the quote each force quoting, and the inner quote is doubled. p is the
// folder as the manifest shows it, which may be relative.
std::string ExpectedRows(const std::string& p) {
  return p + "/Z," + kEmpty + "\n" +                     //
         "\"" + p + "/a,comma.txt\"," + kEmpty + "\n" +  //
         p + "/b.txt," + kAbc + "\n" +                   //
         "\"" + p + "/quote\"\"d\"," + kHello + "\n" +   //
         p + "/sub/deeper/x," + kEmpty + "\n" +          //
         p + "/sub/inner," + kAbc + "\n";
}

TEST(HashManifestTest, RowsInWalkOrderWithQuotingAndNoRowForItself) {
  TempDir dir;
  const fs::path root = dir.path() / "out";
  MakeSample(root);
  LogCapture logs;
  ASSERT_TRUE(HashFiles(root.string(), StorageMode::kNormal));
  EXPECT_EQ(ReadFile(root / "hashes.csv"), ExpectedRows(root.string()));
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"Generating list of files hashes..."});
}

// In a reused folder only the run's own files get rows and are made
// read-only; the rest stays as it was, in folders of its own or beside them.
TEST(HashManifestTest, ASelectionListsAndProtectsOnlyItsFiles) {
  TempDir dir;
  const fs::path root = dir.path() / "out";
  MakeSample(root);
  RunFiles own;
  own.AddFile("b.txt");
  // The leading "./" must not matter: the walk's sub/deeper/x still has to match this name.
  own.AddFile("./sub/deeper/x");
  own.AddFolder("sub/deeper");
  ASSERT_TRUE(HashFiles(root.string(), StorageMode::kNormal, {}, &own));
  const std::string p = root.string();
  EXPECT_EQ(ReadFile(root / "hashes.csv"),
            p + "/b.txt," + kAbc + "\n" + p + "/sub/deeper/x," + kEmpty + "\n");
  EXPECT_EQ(Mode(root / "b.txt"), 0400u);
  EXPECT_EQ(Mode(root / "sub" / "deeper" / "x"), 0400u);
  for (const char* other : {"Z", "a,comma.txt", "quote\"d", "sub/inner"}) {
    SCOPED_TRACE(other);
    // Tests just the owner's write bit, so the result does not depend on what the umask did to the
    // others.
    EXPECT_NE(Mode(root / other) & 0200, 0u);
  }
}

TEST(HashManifestTest, PathsAreCleanedAndRelativeWhenTheFolderIs) {
  struct Case {
    const char* storage_path;
    const char* folder;
    std::string shown;
  };
  const Case cases[] = {
      {"./out//", "out", "out"},
      {"out/../out/.", "out", "out"},
  };
  // Both spellings reduce to "out", and the rows show that cleaned relative path, not an absolute
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage_path);
    TempDir dir;
    MakeSample(dir.path() / c.folder);
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    support::Status status = HashFiles(c.storage_path, StorageMode::kNormal);
    fs::current_path(saved);
    ASSERT_TRUE(status);
    EXPECT_EQ(ReadFile(dir.path() / c.folder / "hashes.csv"), ExpectedRows(c.shown));
  }
}

TEST(HashManifestTest, LeadingWhiteSpaceQuotesTheField) {
  TempDir dir;
  const fs::path root = dir.path() / " spaced";
  fs::create_directories(root);
  WriteFile(root / "f", "abc");
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  // The path is passed as relative on purpose: an absolute one would start with "/", and the space
  // would no longer lead the field.
  support::Status status = HashFiles(" spaced", StorageMode::kNormal);
  fs::current_path(saved);
  ASSERT_TRUE(status);
  EXPECT_EQ(ReadFile(root / "hashes.csv"), std::string("\" spaced/f\",") + kAbc + "\n");
}

TEST(HashManifestTest, CsvFieldQuotesOnlyWhereNeeded) {
  struct Case {
    std::string in;
    std::string want;
  };
  // White space matters only at the start, and there the UTF-8 no-break space (c2 a0) and
  // ideographic space (e3 80 80) count too. Inner and trailing spaces need no quotes, and the
  // empty field stays empty.
  const Case cases[] = {
      {"plain/path", "plain/path"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rlf\n", "\"cr\rlf\n\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\xe3\x80\x80ideographic", "\"\xe3\x80\x80ideographic\""},
      {"trail ", "trail "},
      {"mid dle", "mid dle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CsvField(c.in), c.want);
  }
}

// Splits one manifest line into its two fields.
std::pair<std::string, std::string> ParseRow(std::string_view line) {
  std::string path;
  size_t i = 0;
  // In a quoted field a doubled quote stands for one, and a lone quote ends the field. With
  // "a""b",d the quotes at 2 and 3 give one quote, the one at 5 closes, and i moves to the comma
  // at 6.
  if (!line.empty() && line[0] == '"') {
    for (i = 1; i < line.size(); ++i) {
      if (line[i] == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          path += '"';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      path += line[i];
    }
  } else {
    // An unquoted field cannot hold a comma, so the first one is the separator.
    i = line.find(',');
    path = std::string(line.substr(0, i));
  }
  // On both paths i now rests on the comma, so the digest starts one further on.
  return {path, std::string(line.substr(i + 1))};
}

TEST(HashManifestTest, RowsVerifyWithSha256sumAndFilesAreReadOnly) {
  TempDir dir;
  const fs::path root = dir.path() / "out";
  MakeSample(root);
  // 3 << 20 is 3,145,728 bytes, far more than the other samples. As 7 and 256 share no factor, the
  // pattern repeats only every 256 bytes.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  WriteFile(root / "sub" / "big.bin", big);
  ASSERT_TRUE(HashFiles(root.string(), StorageMode::kNormal));

  std::string check;
  size_t rows = 0;
  const std::string manifest = ReadFile(root / "hashes.csv");
  for (std::string_view line : support::Split(manifest, "\n")) {
    if (line.empty()) continue;
    auto [path, digest] = ParseRow(line);
    // The line format sha256sum reads: digest, two spaces, path. It escapes names that hold a
    // newline or a backslash, and the sample has neither.
    check += digest + "  " + path + "\n";
    ++rows;
    EXPECT_EQ(Mode(path), 0400u) << path;
  }
  // Six rows from MakeSample plus big.bin.
  EXPECT_EQ(rows, 7u);
  // sub held files that were made read-only and apks held none, so equal modes show that the
  // folders themselves were left alone.
  EXPECT_EQ(Mode(root / "sub"), Mode(root / "apks")) << "folders keep their permissions";
  WriteFile(dir.path() / "check.sha256", check);

  support::process::Captured got =
      support::process::Output({"sha256sum", {"--check", "--strict", (dir / "check.sha256")}},
                               support::process::Stderr::kMergeWithStdout);
  // Only a program that could not be started skips the test; a digest mismatch still fails below,
  // with the tool's merged output as the message.
  if (!got.status && got.status.error().message().starts_with("fork/exec")) {
    GTEST_SKIP() << "sha256sum is not installed: " << got.status.error().message();
  }
  EXPECT_TRUE(got.status) << got.output;
}

TEST(HashManifestTest, CommandLogIsListedAndKeepsGrowing) {
  TempDir dir;
  const fs::path root = dir.path() / "out";
  fs::create_directories(root);
  WriteFile(root / "getprop.txt", "abc");
  auto close = log::Get().EnableFileLog(log::DEBUG, (root / "command.log").string());
  ASSERT_TRUE(close);
  log::Debug("before the manifest");
  ASSERT_TRUE(HashFiles(root.string(), StorageMode::kNormal));
  // Read before anything else is logged. The digest in the manifest must match these bytes, so a
  // log line written by HashFiles after it had hashed the log would break the comparison below.
  const std::string logged = ReadFile(root / "command.log");
  log::Debug("after the manifest");
  (*close)();

  WriteFile(dir.path() / "snapshot", logged);
  auto digest = FileSHA256((dir.path() / "snapshot").string());
  ASSERT_TRUE(digest);
  EXPECT_EQ(ReadFile(root / "hashes.csv"), root.string() + "/command.log," + *digest + "\n" +
                                               root.string() + "/getprop.txt," + kAbc + "\n");
  // Permissions are checked when a file is opened, so the logger's open handle can go on appending
  // to a log that is now read-only.
  EXPECT_EQ(Mode(root / "command.log"), 0400u);
  const std::string after = ReadFile(root / "command.log");
  EXPECT_TRUE(after.starts_with(logged));
  // The search starts behind the old contents, so only a line added later can match.
  EXPECT_NE(after.find("[DEBUG] after the manifest\n", logged.size()), std::string::npos);
}

TEST(HashManifestTest, UnhashableEntriesAreLoggedAndTheWalkGoesOn) {
  TempDir dir;
  const fs::path root = dir.path() / "out";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "tmp");
  fs::create_directories(outside / "inner");
  WriteFile(outside / "secret", "abc");
  WriteFile(outside / "inner" / "deep", "abc");
  fs::permissions(outside / "secret", fs::perms(0644));
  fs::permissions(outside / "inner" / "deep", fs::perms(0644));
  WriteFile(root / "a.txt", "abc");
  ASSERT_EQ(::mkfifo((root / "b.fifo").c_str(), 0644), 0);
  fs::create_symlink(outside / "secret", root / "c-file-link");
  fs::create_symlink(outside / "inner", root / "d-dir-link");
  fs::create_symlink(root / "a.txt", root / "e-inside-link");
  WriteFile(root / "tmp" / "z.txt", "");

  LogCapture logs;
  ASSERT_TRUE(HashFiles(root.string(), StorageMode::kNormal));
  const std::string r = root.string();
  EXPECT_EQ(ReadFile(root / "hashes.csv"),
            r + "/a.txt," + kAbc + "\n" + r + "/tmp/z.txt," + kEmpty + "\n");
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{
                "Generating list of files hashes...",
                "ERROR: Failed to hash " + r + "/b.fifo: " + r + "/b.fifo: not a regular file",
                "ERROR: Failed to hash " + r + "/c-file-link: " + r +
                    "/c-file-link: symbolic link not followed",
                "ERROR: Failed to hash " + r + "/d-dir-link: " + r +
                    "/d-dir-link: symbolic link not followed",
                "ERROR: Failed to hash " + r + "/e-inside-link: " + r +
                    "/e-inside-link: symbolic link not followed",
            }));
  // Nothing outside the folder was touched through the links.
  EXPECT_EQ(Mode(outside / "secret"), 0644u);
  EXPECT_EQ(Mode(outside / "inner" / "deep"), 0644u);
  EXPECT_EQ(Mode(root / "a.txt"), 0400u);
}

TEST(HashManifestTest, UnreadableFolderIsLoggedAndTheWalkGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop reading";
  TempDir dir;
  const fs::path root = dir.path() / "out";
  fs::create_directories(root / "locked");
  WriteFile(root / "locked" / "f", "abc");
  WriteFile(root / "z.txt", "abc");
  fs::permissions(root / "locked", fs::perms::none);
  LogCapture logs;
  support::Status status = HashFiles(root.string(), StorageMode::kNormal);
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(status);
  const std::string r = root.string();
  EXPECT_EQ(ReadFile(root / "hashes.csv"), r + "/z.txt," + kAbc + "\n");
  ASSERT_EQ(logs.Messages().size(), 2u);
  EXPECT_EQ(logs.Messages()[1], "ERROR: Failed to list folder " + r + "/locked: open " + r +
                                    "/locked: permission denied");
}

TEST(HashManifestTest, StreamingModeWritesNothing) {
  TempDir dir;
  WriteFile(dir.path() / "f", "abc");
  fs::permissions(dir.path() / "f", fs::perms(0644));
  LogCapture logs;
  ASSERT_TRUE(HashFiles(dir.path().string(), StorageMode::kStreaming));
  EXPECT_FALSE(fs::exists(dir.path() / "hashes.csv"));
  EXPECT_EQ(Mode(dir.path() / "f"), 0644u);
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{
                                 "Skipping hash generation in streaming mode (data is encrypted)"});
}

TEST(HashManifestTest, ManifestThatCannotBeCreatedIsTheOneReportedFailure) {
  TempDir dir;
  // The folder is never made, and HashFiles does not make it either: opening the manifest is what
  // fails.
  const std::string missing = (dir.path() / "missing").string();
  support::Status status = HashFiles(missing, StorageMode::kNormal);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "open " + missing + "/hashes.csv: no such file or directory");

  // A link in the manifest's place is not followed, so its target stays intact.
  const fs::path root = dir.path() / "out";
  fs::create_directories(root);
  WriteFile(dir.path() / "victim", "keep me");
  fs::create_symlink(dir.path() / "victim", root / "hashes.csv");
  status = HashFiles(root.string(), StorageMode::kNormal);
  ASSERT_FALSE(status);
  // One link is enough for this text: it is the error open gives when told not to follow a link at
  // the end of the path.
  EXPECT_EQ(status.error().message(),
            "open " + root.string() + "/hashes.csv: too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir.path() / "victim"), "keep me");
}

TEST(HashManifestTest, FileSHA256) {
  TempDir dir;
  WriteFile(dir.path() / "abc", "abc");
  // value_or turns a failed hash into a plain mismatch with "?" in place of reading a missing
  // value.
  EXPECT_EQ(FileSHA256(dir / "abc").value_or("?"), kAbc);
  auto missing = FileSHA256(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
}

}  // namespace
}  // namespace tarnwick::acquisition

namespace tarnwick::acquisition {
namespace {

TEST(MendManifestRowTest, OnlyTheLogsOwnRowChangesInPlace) {
  TempDir dir;
  const std::string root = (dir.path() / "case").string();
  fs::create_directories(root + "/tmp");
  WriteFile(root + "/command.log", "");
  // A phone-chosen name that looks like the log's row once its quotes are ignored.
  const std::string trap = "x\n" + root + "/command.log,";
  WriteFile(root + "/tmp/" + trap, "abc");
  WriteFile(root + "/zz.txt", "hello\n");
  ASSERT_TRUE(HashFiles(root, StorageMode::kNormal));
  const std::string before = ReadFile(root + "/hashes.csv");
  ASSERT_NE(before.find(root + "/command.log," + kEmpty + "\n"), std::string::npos) << before;

  // HashFiles left the log at 0400, so WriteFile could not open it without this.
  fs::permissions(root + "/command.log", fs::perms::owner_write, fs::perm_options::add);
  WriteFile(root + "/command.log", "abc");  // the log went on growing (through its open handle)
  ASSERT_TRUE(MendManifestRow(root, "command.log"));

  std::string want = before;
  const std::string row = root + "/command.log," + kEmpty + "\n";
  // command.log sorts first, so its row has no newline before it: find gives npos, and npos + 1
  // wraps to 0, the start of the row. For a row further down, the + 1 would step over the newline.
  // Both digests have 64 digits, so the length stays the same.
  want.replace(want.find("\n" + row) + 1, row.size(), root + "/command.log," + kAbc + "\n");
  EXPECT_EQ(ReadFile(root + "/hashes.csv"), want);
  // The write bit added above is gone again, so mending also protects the log.
  EXPECT_EQ(Mode(root + "/command.log"), 0400u);
  // No manifest, or no row: nothing to mend.
  EXPECT_TRUE(MendManifestRow(root, "absent.log"));
  EXPECT_TRUE(MendManifestRow((dir.path() / "elsewhere").string(), "command.log"));
}

}  // namespace
}  // namespace tarnwick::acquisition
