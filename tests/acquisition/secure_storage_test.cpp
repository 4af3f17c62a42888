// Secure storage: the folder archive as age, zipinfo and python3 read it, and
// what each failure leaves behind.
#include "acquisition/secure_storage.h"
#include "acquisition/hash_manifest.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/age/bech32.h"
#include "support/base/strings.h"
#include "testing/archive_tools.h"

namespace tarnwick::acquisition {
namespace {

namespace fs = std::filesystem;
using namespace testing_archive;

// Runs StoreFolderSecurely on small acquisition folders in a temporary directory and checks what
// it returns, logs and leaves on disk. A fixture holds a program directory with key.txt beside the
// acquisition folder, and its log sink and close_log callback record what the call did. Successful
// runs are decrypted with age and read back by independent zip tools, then compared with the table
// the folder was built from. Failing runs come from tables of broken setups and from a lowered
// file size limit. Since cases may repoint the fixture's paths, the failure table starts each row
// from a rebuilt fixture.
constexpr const char* kUuid = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";
// MtimeOf adds only even numbers of seconds to this odd value, so the time of each sample item
// stays odd.
constexpr std::int64_t kBaseMtime = 1700000001;  // 2023-11-14 22:13:21 UTC

// These three messages are listed in the order they are logged; the failure table expects a prefix
// of that order.
const std::string kStartMessage =
    "You provided an age public key, storing the acquisition securely.";
const std::string kCompressMessage =
    "Compressing the acquisition folder. This might take a while...";
const std::string kEncryptMessage = "Encrypting the compressed archive. This might take a while...";

// One item of the sample acquisition folder, in creation order.
struct Item {
  // Relative to the acquisition folder. A parent must come before its children, because
  // MakeSampleFolder creates the items in order.
  std::string path;
  bool folder;
  // Applied by chmod after everything exists, so a folder may end up read-only and still have
  // children.
  mode_t mode;
  // Empty for folders, whose zip entries are therefore expected to have size 0 and the hash of no
  // bytes.
  std::string content;
};

// The order is also the expected order of the zip entries, which are compared index by index. A
// folder is followed at once by its contents, so logs/main.log precedes logs.txt, although a plain
// sort of whole paths would put "logs.txt" first because '.' is below '/'. An empty file and an
// empty folder are included.
const std::vector<Item>& SampleFolder() {
  static const std::vector<Item> items = {
      {"B.txt", false, 0644, "upper case sorts first\n"},
      {"getprop.txt", false, 0400, MakeData(1500 * 1024, "text")},
      {"logs", true, 0555, ""},
      {"logs/main.log", false, 0400, MakeData(70 * 1024, "random")},
      {"logs.txt", false, 0644, ""},
      {"tmp", true, 0755, ""},
  };
  return items;
}

// The mtime given to the sample item at `index`; odd seconds, since MS-DOS
// time keeps only even ones.
std::int64_t MtimeOf(size_t index) {
  // Index 0 gives 1700003601, 23:13:21 UTC on 2023-11-14, and each further index is one day later,
  // so an entry with a neighbour's time is noticed.
  return kBaseMtime + static_cast<std::int64_t>(index) * 86400 + 3600;
}

// Gives year, month, day, hour, minute and second as a zip's MS-DOS field can hold them. Integer
// division drops the odd second: 21 / 2 * 2 is 20. Using UTC keeps the result independent of the
// machine's time zone.
std::vector<std::int64_t> UtcDosDateTime(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2};
}

// Every name below `dir`, relative and sorted; links are listed, not followed.
std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error in opening or advancing the walk ends the loop quietly, so a missing folder yields an
  // empty list. Callers that compare two listings need to know that the first was not empty.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory order is unspecified, so the names are sorted to make listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks one level deep only and gives an empty list for a missing folder. In the sorted result the
// archive names come before "key.txt", because the UUID starts with a digit.
std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SecureStorageTest : public ::testing::Test {
 public:
  void SetUp() override {
    program_dir_ = dir_ / "program";
    folder_ = dir_ / "case-17";  // a folder named by -output: archives still use the UUID
    fs::create_directory(program_dir_);
    fs::create_directory(folder_);
    auto close = log::Get().EnableWriterLog(log::DEBUG, log_sink_);
    ASSERT_TRUE(close.has_value());
  }
  void TearDown() override {
    log::Get().CloseWriterLog();
    // Read-only folders left behind must not stop the temp folder's removal.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_symlink())
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }

  // Starts over with an empty program directory and folder, for table rows.
  void Reset() {
    // TearDown has to come first: it makes the read-only sample folder writable, without which
    // remove_all could not empty it. SetUp comes last because it needs the old directories gone.
    TearDown();
    // "link" is made by one failure row. remove_all deletes a symbolic link itself, not what it
    // points to.
    for (const char* name : {"program", "case-17", "link"}) fs::remove_all(dir_ / name);
    log_sink_.text().clear();
    close_log_calls_ = 0;
    SetUp();
  }

  // Works in two passes: create everything with permissive modes, then set the final modes and
  // times. The assertions return only from this method, not from the calling test.
  void MakeSampleFolder() {
    const auto& items = SampleFolder();
    for (const Item& item : items) {
      const std::string path = folder_ + "/" + item.path;
      if (item.folder) {
        // Writable for now, since a folder such as logs, finally 0555, still has to receive its
        // files.
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      } else {
        WriteFile(path, item.content);
      }
    }
    // Modes and times last, deepest first, so that adding children changes neither.
    for (size_t i = items.size(); i-- > 0;) {
      // Going backwards reaches children before their parents, since the table lists parents
      // first; the condition tests i before decrementing it, so index 0 is handled and the
      // unsigned counter ends the loop there.
      const std::string path = folder_ + "/" + items[i].path;
      ASSERT_EQ(::chmod(path.c_str(), items[i].mode), 0) << path;
      const timespec times[2] = {{MtimeOf(i), 0}, {MtimeOf(i), 0}};
      // Setting explicit times needs ownership, not write permission, so this works on files
      // already made 0400.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
  }

  // Uses the current program_dir_, so a row that moves the program directory must call it again.
  void WriteKey(const std::string& text) { WriteFile(program_dir_ + "/key.txt", text); }

  // Takes the paths as they are at the time of the call, so rows must repoint them first. The
  // callback captures the fixture and must not outlive it.
  SecureStorageRequest Request(bool streaming = false) {
    return SecureStorageRequest{streaming, kUuid, folder_, program_dir_, [this] {
                                  ++close_log_calls_;
                                  // Recorded inside the callback, because after a successful run
                                  // the folder is gone and the order could no longer be seen.
                                  folder_existed_at_close_log_ = fs::exists(folder_);
                                }};
  }

  // The messages logged so far, without timestamps and level labels.
  std::vector<std::string> Messages() const {
    // Cuts each line after its first "] " and keeps a line without one whole. The "ERROR: " of a
    // removal message comes after that mark, so it stays part of the result.
    std::vector<std::string> out;
    for (std::string_view line : support::Split(log_sink_.text(), "\n")) {
      if (line.empty()) continue;
      size_t label = line.find("] ");
      out.emplace_back(label == std::string_view::npos ? line : line.substr(label + 2));
    }
    return out;
  }

  // Built from program_dir_ on every call, so it follows a row that changes the directory; AgePath
  // builds on it.
  std::string ZipPath() const { return program_dir_ + "/" + kUuid + ".zip"; }
  std::string AgePath() const { return ZipPath() + ".age"; }

  TempDir dir_;
  std::string program_dir_;
  std::string folder_;
  support::StringWriter log_sink_;
  // Lets a setup function without captures write the valid key again after moving the program
  // directory.
  std::string valid_key_;
  int close_log_calls_ = 0;
  bool folder_existed_at_close_log_ = false;
};

TEST_F(SecureStorageTest, DoesNothingWithoutKeyOrInStreamingMode) {
  struct Case {
    const char* name;
    bool streaming;
    bool key;
  };
  // The key text in the streaming row is not a valid recipient. Success there shows that streaming
  // mode returns before the key is parsed.
  const Case cases[] = {{"no key.txt", false, false}, {"streaming with key.txt", true, true}};
  MakeSampleFolder();
  const std::vector<std::string> before = ListTree(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code overload is used because the file need not exist.
    fs::remove(program_dir_ + "/key.txt", ec);
    if (c.key) WriteKey("age1 anything\n");

    EXPECT_TRUE(StoreFolderSecurely(Request(c.streaming)).has_value());

    EXPECT_EQ(Messages(), std::vector<std::string>{});
    EXPECT_EQ(ListTree(folder_), before);
    EXPECT_EQ(ListFolder(program_dir_),
              c.key ? std::vector<std::string>{"key.txt"} : std::vector<std::string>{});
    EXPECT_EQ(close_log_calls_, 0);
  }
}

// Checks the manifest against the archived files when the log is itself one of the hashed files
// and grows after hashing. The close_log callback closes the log and then mends its row, which
// must match the log's final bytes.
TEST_F(SecureStorageTest, TheArchiveHoldsAManifestThatVerifies) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "unzip", "sha256sum", "awk");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteKey(id.recipient + "\n");
  MakeSampleFolder();
  // The log lies inside the folder being stored, so it is hashed, archived and removed with the
  // rest.
  auto close = log::Get().EnableFileLog(log::DEBUG, folder_ + "/command.log");
  ASSERT_TRUE(close.has_value());
  log::Info("Collecting logcat...");
  ASSERT_TRUE(HashFiles(folder_, StorageMode::kNormal));
  log::Info("Saving details about acquisition and device...");  // after the log's row
  SecureStorageRequest request = Request();
  // Replaces the fixture's callback, so close_log_calls_ is not counted here. Closing comes before
  // mending, since a line logged after the mend would make the row stale again.
  request.close_log = [&] {
    (*close)();
    ASSERT_TRUE(MendManifestRow(folder_, "command.log"));
  };

  ASSERT_TRUE(StoreFolderSecurely(request).has_value());

  // Must hold before going on, because unzip recreates the folder at this path and leftovers would
  // mix with the extracted files.
  ASSERT_FALSE(fs::exists(folder_));
  const std::string zip = dir_ / "decrypted.zip";
  CommandResult dec = AgeDecrypt(id, AgePath(), zip);
  ASSERT_EQ(dec.status, 0) << dec.output;
  // The rows name the folder by its path, so the archive goes back where the folder was.
  CommandResult unzip = RunShell("unzip -q " + Q(zip) + " -d " + Q(folder_));
  ASSERT_EQ(unzip.status, 0) << unzip.output;
  // Swaps the columns into the form sha256sum -c reads: "/x/a.txt,ab12" becomes "ab12  /x/a.txt".
  // The split is at every comma, so the paths must contain none.
  CommandResult check =
      RunShell("awk -F, '{print $2\"  \"$1}' " + Q(folder_ + "/hashes.csv") + " | sha256sum -c");
  EXPECT_EQ(check.status, 0) << check.output;
  // The exit status covers the rows that exist; this shows that the log has one. The next check
  // shows that the late line was archived too.
  EXPECT_NE(check.output.find(folder_ + "/command.log: OK\n"), std::string::npos) << check.output;
  EXPECT_NE(ReadFile(folder_ + "/command.log").find("Saving details"), std::string::npos);
}

// A reused folder: only the run's own files and folders are zipped and
// removed; the folder and what was in it before stay.
TEST_F(SecureStorageTest, InAReusedFolderOnlyTheRunsOwnFilesGo) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3");
  AgeIdentity id = MakeAgeIdentity(dir_);
  WriteKey(id.recipient + "\n");
  fs::create_directories(folder_ + "/logs/data");
  fs::create_directories(folder_ + "/notes");
  WriteFile(folder_ + "/getprop.txt", "[ro.x]: [1]\n");
  WriteFile(folder_ + "/logs/data/traces.txt", "trace\n");
  WriteFile(folder_ + "/logs/mine.txt", "the user's\n");
  WriteFile(folder_ + "/notes/seizure.txt", "seized\n");
  // Paths are relative to the acquisition folder. logs/mine.txt, notes and logs itself are
  // deliberately not recorded as the run's own.
  RunFiles own;
  own.AddFile("getprop.txt");
  own.AddFile("logs/data/traces.txt");
  own.AddFolder("logs/data");
  SecureStorageRequest request = Request();
  // Holds a pointer to the local object, which has to live until the call returns.
  request.only = &own;

  ASSERT_TRUE(StoreFolderSecurely(request).has_value());

  // logs/data was recorded and is gone, while logs stays with the user's file in it.
  EXPECT_EQ(ListTree(folder_),
            (std::vector<std::string>{"logs", "logs/mine.txt", "notes", "notes/seizure.txt"}));
  const std::string zip = dir_ / "decrypted.zip";
  CommandResult dec = AgeDecrypt(id, AgePath(), zip);
  ASSERT_EQ(dec.status, 0) << dec.output;
  ZipView view = ReadZipView(zip, false);
  ASSERT_TRUE(view.ok) << view.raw;
  std::vector<std::string> names;
  for (const auto& entry : view.entries) names.push_back(entry.name);
  // "logs/" gets an entry although it was never added to the list, as the parent of an archived
  // folder.
  EXPECT_EQ(names, (std::vector<std::string>{"getprop.txt", "logs/", "logs/data/",
                                             "logs/data/traces.txt"}));
}

TEST_F(SecureStorageTest, EncryptsTheFolderArchiveAndRemovesTheClearCopies) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3", "zipinfo", "unzip");
  AgeIdentity id = MakeAgeIdentity(dir_);
  // Blank lines and spaces around the recipient must not matter.
  WriteKey("\n  " + id.recipient + "\n\n");
  MakeSampleFolder();

  auto stored = StoreFolderSecurely(Request());
  ASSERT_TRUE(stored.has_value()) << stored.error().message();

  // Computed here from the finished file, then expected both in the log and in the .sha256 file.
  const std::string digest = Sha256Hex(ReadFile(AgePath()));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{kStartMessage, kCompressMessage, kEncryptMessage,
                                      "Acquisition successfully encrypted at " + AgePath(),
                                      "SHA-256 of " + AgePath() + ": " + digest}));
  EXPECT_EQ(ListFolder(program_dir_),
            (std::vector<std::string>{std::string(kUuid) + ".zip.age",
                                      std::string(kUuid) + ".zip.age.sha256", "key.txt"}));
  // The file name stands without its directory, so sha256sum -c works from inside the directory
  // wherever that is moved.
  EXPECT_EQ(ReadFile(AgePath() + ".sha256"), digest + "  " + kUuid + ".zip.age\n");
  // symlink_status also sees a dangling link, which a plain exists would report as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_)));
  EXPECT_EQ(close_log_calls_, 1);
  EXPECT_TRUE(folder_existed_at_close_log_);
  struct stat st;
  ASSERT_EQ(::stat(AgePath().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so exactly owner read and write is
  // required.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string zip = dir_ / "decrypted.zip";
  CommandResult dec = AgeDecrypt(id, AgePath(), zip);
  ASSERT_EQ(dec.status, 0) << dec.output;
  CommandResult test = RunShell("unzip -tq " + Q(zip));
  EXPECT_EQ(test.status, 0) << test.output;

  struct Expected {
    std::string name;
    std::uint64_t method, flags, external_attr;
  };
  // Files are deflated (8) with their sizes after the data (flag 0x08), even the empty one;
  // folders are stored (0). The upper 16 bits of the attributes are the Unix mode and the lower
  // ones the MS-DOS flags: 0x416D0011 is 040555 with folder 0x10 and read-only 0x01, while
  // 0x81A40000 is 0100644 with no flag.
  const std::vector<Expected> expected = {
      {"B.txt", 8, 0x08, 0x81A40000},    {"getprop.txt", 8, 0x08, 0x81000001},
      {"logs/", 0, 0x00, 0x416D0011},    {"logs/main.log", 8, 0x08, 0x81000001},
      {"logs.txt", 8, 0x08, 0x81A40000}, {"tmp/", 0, 0x00, 0x41ED0010},
  };
  ZipView view = ReadZipView(zip);
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  // Stops here on a mismatch, as the loop indexes both lists and the sample table together.
  ASSERT_EQ(view.entries.size(), expected.size()) << view.raw;
  for (size_t i = 0; i < expected.size(); ++i) {
    const ZipEntryView& e = view.entries[i];
    const Item& item = SampleFolder()[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(e.name, expected[i].name);
    EXPECT_EQ(e.compress_type, expected[i].method);
    EXPECT_EQ(e.flag_bits, expected[i].flags);
    EXPECT_EQ(e.external_attr, expected[i].external_attr);
    EXPECT_EQ(e.create_system, 3u);
    EXPECT_EQ(e.create_version, 20u);
    EXPECT_EQ(e.file_size, item.content.size());
    EXPECT_EQ(e.sha256, Sha256Hex(item.content));
    EXPECT_EQ(e.date_time, UtcDosDateTime(MtimeOf(i)));
    // The extra field must keep the full odd second that the MS-DOS time above loses. The values
    // are near 1.7 billion and fit 32 bits.
    EXPECT_EQ(e.extra, TimestampExtraHex(static_cast<std::uint32_t>(MtimeOf(i))));
  }

  // Has a second tool decode the attributes. Each line only has to occur somewhere in the output,
  // so this adds to the exact checks per entry.
  CommandResult info = RunShell("zipinfo -v " + Q(zip));
  ASSERT_EQ(info.status, 0) << info.output;
  for (const char* line : {
           "  file system or operating system of origin:      Unix\n",
           "  Unix file attributes (040555 octal):            dr-xr-xr-x\n",
           "  Unix file attributes (100400 octal):            -r--------\n",
           "  MS-DOS file attributes (11 hex):                rdo dir \n",
           "  MS-DOS file attributes (01 hex):                read-only\n",
       }) {
    EXPECT_NE(info.output.find(line), std::string::npos) << line << info.output;
  }
}

// What each failure reports and leaves behind: the folder always stays, and
// what this step wrote beside the program is removed again.
TEST_F(SecureStorageTest, FailuresLeaveTheFolderAndReportTheCause) {
  struct Case {
    const char* name;
    // Runs after the complete sample folder and a valid key are in place, so it makes only the one
    // change that causes the failure.
    std::function<void(SecureStorageTest&)> setup;
    // "{program}" and "{folder}" stand for the two paths.
    std::string error;
    // Also decides the expected close_log count: 1 gives none, 2 or 3 give one.
    size_t messages;                // how many of the step messages were logged
    std::vector<std::string> left;  // the program directory afterwards
    // The ERROR lines after them: what was removed, as "<what> <file name>".
    std::vector<std::string> removed = {};
  };
  const std::string partial_zip = "incomplete unencrypted archive " + std::string(kUuid) + ".zip";
  const std::string uuid = kUuid;
  const std::string zero_key = support::age::EncodeBech32("age", std::vector<std::uint8_t>(32, 0));
  // X25519 numbers are little-endian, so a first byte of 9 is the curve's base point, a
  // well-formed recipient. Nothing is decrypted here, so no generated identity is needed.
  std::vector<std::uint8_t> base_point(32, 0);
  base_point[0] = 9;
  const std::string valid_key = support::age::EncodeBech32("age", base_point);
  const std::vector<Case> cases = {
      {"symbolic link in the folder",
       [](SecureStorageTest& t) { fs::create_symlink("../B.txt", t.folder_ + "/tmp/link"); },
       "failed to add directory to ZIP: zip: cannot add non-regular file",
       2,
       {"key.txt"},
       {partial_zip}},
      {"pipe in the folder",
       [](SecureStorageTest& t) { ::mkfifo((t.folder_ + "/tmp/pipe").c_str(), 0600); },
       "failed to add directory to ZIP: zip: cannot add non-regular file",
       2,
       {"key.txt"},
       {partial_zip}},
      {"folder is a symbolic link",
       [](SecureStorageTest& t) {
         fs::create_symlink(t.folder_, t.dir_ / "link");
         // From here on the request, the listings and the "{folder}" text all use the link's path;
         // Reset sets the real one again.
         t.folder_ = t.dir_ / "link";
       },
       "failed to add directory to ZIP: open {folder}: not a directory",
       2,
       {"key.txt"},
       {partial_zip}},
      {"folder is the program directory",
       [](SecureStorageTest& t) { t.folder_ = t.program_dir_; },
       "the acquisition folder \"{folder}\" contains the program directory \"{program}\"",
       1,
       {"key.txt"}},
      {"program directory inside the folder",
       [](SecureStorageTest& t) {
         t.program_dir_ = t.folder_ + "/tmp";
         // The key written earlier is in the old program directory, so the new one needs its own.
         t.WriteKey(t.valid_key_);
       },
       "the acquisition folder \"{folder}\" contains the program directory \"{program}\"",
       1,
       {"key.txt"}},
      {"zip path is a folder",
       [](SecureStorageTest& t) { fs::create_directory(t.ZipPath()); },
       "failed to create ZIP file: open {program}/" + uuid + ".zip: is a directory",
       2,
       {uuid + ".zip", "key.txt"}},
      {"invalid key",
       [](SecureStorageTest& t) { t.WriteKey("  age1notakey \n"); },
       "failed to parse public key \"age1notakey\": invalid character 'o' at position 5",
       1,
       {"key.txt"}},
      {"unreadable key file",
       [](SecureStorageTest& t) {
         fs::remove(t.program_dir_ + "/key.txt");
         fs::create_directory(t.program_dir_ + "/key.txt");
       },
       "failed to read public key: {program}/key.txt: not a regular file (a folder)",
       1,
       {"key.txt"}},
      {"encrypted path is a folder",
       [](SecureStorageTest& t) { fs::create_directory(t.AgePath()); },
       "unable to create encrypted file: open {program}/" + uuid + ".zip.age: is a directory",
       3,
       {uuid + ".zip.age", "key.txt"},
       {"unencrypted archive " + uuid + ".zip"}},
      {"low-order recipient",
       [zero_key](SecureStorageTest& t) { t.WriteKey(zero_key); },
       "failed to create encrypted file: age: X25519 key agreement failed: the recipient is a "
       "low-order point",
       3,
       {"key.txt"},
       {"incomplete encrypted archive " + uuid + ".zip.age",
        "unencrypted archive " + uuid + ".zip"}},
  };
  const std::vector<std::string> step_messages = {kStartMessage, kCompressMessage, kEncryptMessage};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeSampleFolder();
    valid_key_ = valid_key;
    WriteKey(valid_key + "\n");
    c.setup(*this);
    // Taken after the setup, so it includes an added link or pipe and uses a repointed folder.
    const std::vector<std::string> before = ListTree(folder_);

    auto stored = StoreFolderSecurely(Request());

    ASSERT_FALSE(stored.has_value());
    std::string error = c.error;
    for (auto [key, value] : {std::pair{"{program}", program_dir_}, {"{folder}", folder_}}) {
      // Repeats until no placeholder is left, since one message can name both paths. It ends
      // because the paths contain no placeholder themselves.
      for (size_t at; (at = error.find(key)) != std::string::npos;) {
        error.replace(at, std::string_view(key).size(), value);
      }
    }
    EXPECT_EQ(stored.error().message(), error);
    std::vector<std::string> messages(step_messages.begin(), step_messages.begin() + c.messages);
    for (const std::string& removed : c.removed) {
      // Splits at the last space, so "unencrypted archive x.zip" gives "unencrypted archive " and
      // "x.zip", and the program directory goes between them.
      const size_t name = removed.rfind(' ') + 1;
      messages.push_back("ERROR: Removed the " + removed.substr(0, name) + program_dir_ + "/" +
                         removed.substr(name) +
                         " after the failure; the acquisition folder is kept as it was");
    }
    EXPECT_EQ(Messages(), messages);
    EXPECT_EQ(ListFolder(program_dir_), c.left);
    // Without this, two failed listings would compare equal and prove nothing.
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(ListTree(folder_), before);
    // The log is closed (and the manifest mended) right before the zip is made.
    EXPECT_EQ(close_log_calls_, c.messages >= 2 ? 1 : 0);
  }
}

// Limits the size of files this process writes, as a file system that
// fills up part way: a write beyond it fails with EFBIG.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit drops, because its default action would end the process
  // instead of letting the write fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered; with the hard limit untouched, an unprivileged process can
    // raise it again in the destructor.
    limited.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  // Restores the limit first, so the signal is still ignored while the low limit applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// Writes refused part way through the zip or the encrypted copy: the error
// names the file, what was written of it is removed, the folder stays.
TEST_F(SecureStorageTest, AWriteRefusedPartWayRemovesWhatWasWritten) {
  MakeSampleFolder();
  // Measures the archive's size outside the program directory, where the listings do not see it.
  // The limits below rely on the later zip being just as large.
  ASSERT_TRUE(createZipFile(folder_, dir_ / "whole.zip"));
  const auto zip_bytes = static_cast<rlim_t>(fs::file_size(dir_ / "whole.zip"));
  std::vector<std::uint8_t> base_point(32, 0);
  base_point[0] = 9;
  const std::string key = support::age::EncodeBech32("age", base_point);
  const std::string kept = " after the failure; the acquisition folder is kept as it was";
  struct Case {
    const char* name;
    rlim_t limit;
    std::string error;
    std::vector<std::string> messages;  // after the step messages
  };
  const std::vector<Case> cases = {
      {"zip cut short",
       zip_bytes / 2,
       "write " + ZipPath() + ": file too large",
       {kStartMessage, kCompressMessage,
        "ERROR: Removed the incomplete unencrypted archive " + ZipPath() + kept}},
      // The zip fits exactly; its encrypted copy is a little larger.
      {"encrypted copy cut short",
       zip_bytes,
       "write " + AgePath() + ": file too large",
       {kStartMessage, kCompressMessage, kEncryptMessage,
        "ERROR: Removed the incomplete encrypted archive " + AgePath() + kept,
        "ERROR: Removed the unencrypted archive " + ZipPath() + kept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No Reset is needed between rows: a failure leaves the folder as it was, so the measured size
    // still applies.
    log_sink_.text().clear();
    WriteKey(key + "\n");
    const std::vector<std::string> before = ListTree(folder_);

    support::Status stored;
    {
      // The limit covers the whole process, so the scope ends it before the checks, whose own
      // output may go to a file.
      FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      stored = StoreFolderSecurely(Request());
    }

    ASSERT_FALSE(stored.has_value());
    // Only the end is compared, as context may precede the name of the file and the cause.
    EXPECT_THAT(stored.error().message(), ::testing::EndsWith(c.error));
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_EQ(ListFolder(program_dir_), std::vector<std::string>{"key.txt"});
    EXPECT_EQ(ListTree(folder_), before);
  }
}

}  // namespace
}  // namespace tarnwick::acquisition
