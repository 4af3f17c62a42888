// The backup and bugreport modules end to end, in both storage modes.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/digest.h"
#include "testing/sim_phone.h"
#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::AdbCall;
using testing_support::Called;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::Sha256Hex;
using testing_support::SimulatedRun;
using testing_support::StreamContent;

constexpr size_t kMiBytes = 1048576;

// The simulator's generated backup of `size` bytes: its stream content under
// the Android backup header.
std::string BackupStreamContent(size_t size) {
  // These are 15 + 2 + 2 + 5 = 24 bytes, the size the unconfirmed-backup cases below expect for a
  // header with nothing after it.
  const std::string header = "ANDROID BACKUP\n5\n0\nnone\n";
  // The header replaces the first 24 bytes of the stream instead of going in front of them, so the
  // result is still `size` bytes long. A `size` below 24 would make substr throw.
  return header + StreamContent(size).substr(header.size());
}

RunOptions Answer(const std::string& line) {
  RunOptions options;
  options.stdin_text = line + "\n";
  return options;
}

// The content of one entry of the run's archive (decrypted next to it).
std::string ArchiveEntry(SimulatedRun& run, const std::string& identity, const std::string& name) {
  fs::path archive;
  // If several archives matched, the last one listed would be used, so this helper suits runs that
  // leave a single archive.
  for (const auto& e : fs::directory_iterator(run.program_dir())) {
    if (e.path().string().ends_with(".zip.age")) archive = e.path();
  }
  std::string zip = run.path("out.zip").string();
  // The checks in this helper are EXPECTs because gtest's ASSERT macros need a function that
  // returns void. The decrypted out.zip stays in place afterwards, and a later test reads it
  // again.
  EXPECT_EQ(testing_support::AgeDecrypt(identity, archive.string(), zip), "");
  // With -t unzip checks the CRC of the entries, so each caller also tests that the whole archive
  // is intact, not just the entry it asked for.
  RunResult listed = RunBinary("/usr/bin/unzip", {"-tq", zip});
  EXPECT_EQ(listed.exit_status, 0) << listed.out;
  return RunBinary("/usr/bin/unzip", {"-p", zip, name}).out;
}

TEST(BackupRunTest, NormalModeMovesTheBackupIntoTheFolder) {
  SimulatedRun run("large-streams.json");
  RunResult r = run.Run({"-m", "backup"}, Answer("Only SMS"));
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Would you like to take a backup of the device?\n"
                               "Backup:\n  1) Only SMS\n  2) Everything\n  3) No backup\n"
                               "Enter a number (1-3): \n"
                               "Backup: Only SMS\n"
                               "Generating a backup with argument com.android.providers.telephony."
                               " Please check the device to authorize the backup...\n"
                               "Backup completed!\n"));
  EXPECT_TRUE(Called(run.AdbCalls(), {"backup", "-nocompress", "com.android.providers.telephony"}));
  fs::path folder = run.AcquisitionFolder();
  EXPECT_EQ(fs::file_size(folder / "backup.ab"), 64 * kMiBytes);
  // The backup is first written in the working folder, so this tells a move from a copy.
  EXPECT_FALSE(fs::exists(run.work_dir() / "backup.ab"));
}

// A backup nobody confirmed (the header alone) or that is no backup at all is
// kept as collected, in both modes, and said to hold nothing: a WARNING and
// the module's summary line, not "Backup completed!".
TEST(BackupRunTest, ABackupThatHoldsNothingIsSaidToHoldNothing) {
  struct Case {
    const char* profile;
    bool streaming;
    std::string warning, note;
    size_t bytes;
  };
  const std::string no_data =
      "The backup holds no data: the backup was probably not confirmed on the phone, or the phone "
      "refused it";
  const std::string no_backup =
      "The backup is not an Android backup (it does not start with \"ANDROID BACKUP\"): the phone "
      "probably refused it";
  const Case cases[] = {
      {"backup-unconfirmed.json", false, no_data, "(the backup holds no data)", 24},
      {"backup-unconfirmed.json", true, no_data, "(the backup holds no data)", 24},
      {"backup-not-a-backup.json", false, no_backup, "(not an Android backup)", 40},
      {"backup-not-a-backup.json", true, no_backup, "(not an Android backup)", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.streaming ? " streaming" : " normal"));
    SimulatedRun run(c.profile);
    // Writing a key is what puts a run in streaming mode, so it has to happen before Run. The
    // identity returned opens the archive afterwards.
    std::string identity = c.streaming ? run.WriteKey() : "";
    RunResult r = run.Run({"-m", "backup"}, Answer("Everything"));
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\n" + c.warning + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Backup completed!")));
    // The note's parentheses have to be escaped for the regex. The backslash after "bytes " covers
    // the opening one, and the closing one is cut off and added again escaped, giving \(the backup
    // holds no data\). Normal mode and streaming mode may count files or entries, so either word
    // is accepted.
    EXPECT_THAT(r.out, testing::ContainsRegex("\nModule backup: OK, [0-9.]+ s, 1 (file|entry), " +
                                              std::to_string(c.bytes) + " bytes \\" +
                                              c.note.substr(0, c.note.size() - 1) + "\\)\n"));
    const std::string stored = c.streaming ? ArchiveEntry(run, identity, "backup.ab")
                                           : ReadFile(run.AcquisitionFolder() / "backup.ab");
    EXPECT_EQ(stored.size(), c.bytes);
  }
}

TEST(BackupRunTest, AnswersThatTakeNoBackup) {
  struct Case {
    const char* answer;
    const char* output;
  };
  // An option can be chosen by its text or its number, so "No backup" and "3" must print the same.
  // "maybe" is neither and becomes the module's error.
  const Case cases[] = {
      {"No backup", "Enter a number (1-3): \nBackup: No backup\nPhone clock: "},
      {"3", "Enter a number (1-3): \nBackup: No backup\nPhone clock: "},
      {"maybe",
       "ERROR: failed to run module backup: failed to make selection for backup option: invalid "
       "selection: \"maybe\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    SimulatedRun run;
    RunResult r = run.Run({"-m", "backup"}, Answer(c.answer));
    EXPECT_THAT(r.out, HasSubstr(c.output));
    EXPECT_THAT(r.out, Not(HasSubstr("Generating a backup")));
    for (const AdbCall& call : run.AdbCalls()) EXPECT_NE(call.argv.front(), "backup");
    EXPECT_FALSE(fs::exists(run.AcquisitionFolder() / "backup.ab"));
  }
}

TEST(BackupRunTest, StreamingModeStreamsTheBackupIntoTheArchive) {
  SimulatedRun run("large-streams.json");
  std::string identity = run.WriteKey();
  RunResult r = run.Run({"-m", "backup"}, Answer("Everything"));
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Generating a backup with argument -all. Please check the device "
                               "to authorize the backup...\nBackup completed!\n"));
  // Streaming runs bu through adb shell, where normal mode uses the adb backup command, which
  // writes a file on the host. The expected arguments are quoted one by one because a shell on the
  // phone parses the line.
  EXPECT_TRUE(Called(run.AdbCalls(), {"shell", "'bu'", "'backup'", "'-nocompress'", "'-all'"}));
  EXPECT_TRUE(fs::is_empty(run.work_dir()));
  EXPECT_EQ(Sha256Hex(ArchiveEntry(run, identity, "backup.ab")),
            Sha256Hex(BackupStreamContent(64 * kMiBytes)));
}

TEST(BackupRunTest, AdbDyingMidBackupKeepsWhatArrivedInAValidArchive) {
  SimulatedRun run("failing-streams.json");
  std::string identity = run.WriteKey();
  RunResult r = run.Run({"-m", "backup"}, Answer("Everything"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module backup: failed to stream backup to "
                               "encrypted archive: failed to stream backup \"-all\" to zip: "
                               "failed to create backup \"-all\" to writer: signal: killed"));
  EXPECT_THAT(r.out, HasSubstr("\n\"backup.ab\" was being written when its copy failed and is "
                               "incomplete\n"));
  // ArchiveEntry also runs unzip's test, so the archive has to be sound although this entry stops
  // after 3 MiB. The expected bytes are the plain stream, without the Android header that
  // BackupStreamContent puts in.
  EXPECT_EQ(Sha256Hex(ArchiveEntry(run, identity, "backup.ab")),
            Sha256Hex(StreamContent(3 * kMiBytes)));
}

TEST(BackupRunTest, AFailedAdbBackupIsTheModulesError) {
  SimulatedRun run("failing-streams.json");
  RunResult r = run.Run({"-v", "-m", "backup"}, Answer("Only SMS"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module backup: exit status 1"));
  EXPECT_THAT(r.out, HasSubstr("Now unlock your device and confirm the backup operation..."));
  EXPECT_FALSE(fs::exists(run.AcquisitionFolder() / "backup.ab"));
  // The 3 MiB adb wrote before it failed are not left in the clear in the
  // working folder, and the error says where they went.
  EXPECT_FALSE(fs::exists(run.work_dir() / "backup.ab"));
  EXPECT_THAT(r.out, HasSubstr("(the partial \"" + (run.work_dir() / "backup.ab").string() +
                               "\" was removed)"));
}

TEST(BugreportRunTest, NormalModeMovesTheReportIntoTheFolder) {
  SimulatedRun run;
  RunResult r = run.Run({"-m", "bugreport"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Generating a bugreport for the device...\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Bugreport completed!")));
  EXPECT_TRUE(Called(run.AdbCalls(), {"bugreport", "bugreport.zip"}));
  // Listing the moved file shows that it is a readable zip with the expected entry, which a check
  // for its existence would not.
  RunResult listed =
      RunBinary("/usr/bin/unzip", {"-l", (run.AcquisitionFolder() / "bugreport.zip").string()});
  EXPECT_THAT(listed.out, HasSubstr("main_entry.txt"));
  EXPECT_FALSE(fs::exists(run.work_dir() / "bugreport.zip"));
}

TEST(BugreportRunTest, StreamingModeStreamsTheReportAndCleansThePhone) {
  SimulatedRun run("large-streams.json");
  std::string identity = run.WriteKey();
  RunResult r = run.Run({"-v", "-m", "bugreport", "-f"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  auto calls = run.AdbCalls();
  EXPECT_TRUE(Called(calls, {"shell", "bugreportz"}));
  EXPECT_TRUE(Called(calls, {"shell", "'cat'", "'/bugreports/bugreport-large.zip'"}));
  EXPECT_TRUE(Called(calls, {"shell", "rm", "'/bugreports/bugreport-large.zip'"}));
  EXPECT_TRUE(fs::is_empty(run.work_dir()));
  EXPECT_EQ(Sha256Hex(ArchiveEntry(run, identity, "bugreport.zip")),
            Sha256Hex(StreamContent(48 * kMiBytes)));
}

TEST(BugreportRunTest, BugreportzFailureIsTheModulesError) {
  SimulatedRun run("failing-streams.json");
  std::string identity = run.WriteKey();
  RunResult r = run.Run({"-m", "bugreport"});
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module bugreport: failed to stream bugreport "
                               "to encrypted archive: failed to stream bugreport to zip: "
                               "bugreportz failed: FAIL:dumpstate failed\n"));
  // No report arrived, so no entry stands for one.
  EXPECT_THAT(r.out, Not(HasSubstr("incomplete")));
  // Called for its side effect: it decrypts the archive to out.zip, which the next check lists.
  // The entry's content is not needed.
  ArchiveEntry(run, identity, "acquisition.json");
  EXPECT_THAT(testing_support::ZipNames(run.path("out.zip").string()),
              Not(testing::Contains("bugreport.zip")));
}

TEST(BugreportRunTest, AnOutputFolderOnAnotherFileSystemGetsTheReport) {
  struct stat shm {
  }, here{};
  SimulatedRun run;
  // A rename cannot cross file systems, so the report has to reach the output folder some other
  // way. That is only put to the test when /dev/shm and the working folder are on different
  // devices; otherwise the test is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(run.work_dir().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a second file system here";
  }
  // The process id keeps test processes running at the same time out of each other's folders.
  fs::path output = fmt::format("/dev/shm/tarnwick-run-test-{}", ::getpid());
  RunResult r = run.Run({"-m", "bugreport", "-o", output.string()});
  // EXPECT rather than ASSERT, so that a failed run still reaches the cleanup below and leaves
  // nothing in /dev/shm.
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(fs::exists(output / "bugreport.zip"));
  EXPECT_FALSE(fs::exists(run.work_dir() / "bugreport.zip"));
  std::error_code ignored;
  // Deleting the contents needs the owner's write and search permission on the folder, so these
  // are added first. The error_code overloads keep a failed cleanup from throwing and failing the
  // test.
  fs::permissions(output, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(output, ignored);
}

}  // namespace
