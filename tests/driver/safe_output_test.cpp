// Acquisitions an investigator can trust: a manifest that verifies, a key
// file that cannot stall or mislead the run, and an output folder that never
// writes over earlier evidence or through a planted link.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/whole_runs.h"
#include "testing/shared_run.h"
#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::RunResult;
using testing_support::SharedRun;
using testing_support::SimulatedRun;
using testing_support::TempDir;
using testing_support::WriteFile;

// sha256sum -c over every row of hashes.csv, run in `cwd`.
RunResult CheckManifest(const fs::path& manifest, const fs::path& cwd) {
  // The shell sees the manifest path as $0, being the argument after the script. awk swaps the
  // columns into the form sha256sum reads: "case/a.txt,ab12" becomes "ab12  case/a.txt". The rows'
  // paths begin with the acquisition folder's name, so `cwd` has to be that folder's parent. The
  // status is that of sha256sum, the last command of the pipe, which also fails on a manifest
  // without rows.
  testing_support::RunOptions options;
  options.cwd = cwd.string();
  return RunBinary("/bin/sh",
                   {"-c", "awk -F, '{print $2\"  \"$1}' \"$0\" | sha256sum -c", manifest.string()},
                   options);
}

// The check runs one level above the folder, because command.log is listed as "<folder
// name>/command.log". Finding that row shows that the log itself is covered by the manifest.
TEST(SafeOutputTest, TheManifestVerifiesAfterANormalRun) {
  const SharedRun run(whole_runs::PixelNormal());
  const RunResult& r = run.result();
  ASSERT_EQ(r.exit_status, 0) << r.out;
  fs::path folder = run.AcquisitionFolder();
  RunResult check = CheckManifest(folder / "hashes.csv", run.work_dir());
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr(folder.filename().string() + "/command.log: OK\n"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "command.log").c_str(), &st), 0);
  // The mask keeps setuid, setgid and sticky along with the permission bits, so the finished log
  // has to be readable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

// Checks two layers of digests: the .sha256 file covers the encrypted archive as it lies on disk,
// entries.sha256 the files inside it once decrypted and unpacked.
TEST(SafeOutputTest, AStreamedArchiveAndItsEntriesVerify) {
  const SharedRun run(whole_runs::PixelStreaming());
  const RunResult& r = run.result();
  const std::string identity = run.identity();
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const fs::path archive = run.Archive();
  ASSERT_FALSE(archive.empty());
  const std::string name = archive.filename().string();

  // The fingerprint of the file handed over: logged, and checkable beside it.
  const std::string sidecar = ReadFile(archive.string() + ".sha256");
  // One sha256sum line: 64 hex digits, two spaces, the bare file name and a newline. For a name of
  // 44 characters, a UUID with .zip.age, that is 111 bytes.
  ASSERT_EQ(sidecar.size(), 64 + 2 + name.size() + 1) << sidecar;
  EXPECT_THAT(r.out,
              HasSubstr("\nSHA-256 of " + archive.string() + ": " + sidecar.substr(0, 64) + "\n"));
  // The sidecar names the archive without a folder, so sha256sum has to start beside it.
  testing_support::RunOptions in_program;
  in_program.cwd = run.program_dir().string();
  RunResult check = RunBinary("/usr/bin/sha256sum", {"-c", name + ".sha256"}, in_program);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;

  // Every entry before entries.sha256 checks after age -d and unzip.
  const TempDir dir;
  const fs::path zip = dir.path() / "out.zip", out = dir.path() / "unzipped";
  ASSERT_EQ(testing_support::AgeDecrypt(identity, archive.string(), zip.string()), "");
  ASSERT_EQ(RunBinary("/usr/bin/unzip", {"-q", zip.string(), "-d", out.string()}).exit_status, 0);
  testing_support::RunOptions in_out;
  in_out.cwd = out.string();
  RunResult entries = RunBinary("/usr/bin/sha256sum", {"-c", "entries.sha256"}, in_out);
  EXPECT_EQ(entries.exit_status, 0) << entries.out << entries.err;
  EXPECT_THAT(entries.out, HasSubstr("getprop.txt: OK\n"));
  EXPECT_THAT(entries.out, HasSubstr("logcat.txt: OK\n"));
}

// A key.txt that is present but unusable must not stop the acquisition: the run warns, goes on
// unencrypted, keeps the folder and gives the same reason again in its error about encrypting.
TEST(SafeOutputTest, KeyFilesThatCannotBeUsedMeanNormalModeWithAWarning) {
  const std::string found = "Found age public key, using encrypted streaming mode.\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& key)> plant;
    // May hold {key}, which stands for the path of key.txt and is filled in once the case's run
    // exists.
    std::string reason;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& key) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
       "failed to read public key: {key}: not a regular file (a FIFO)"},
      {"link to /dev/zero", [](const fs::path& key) { fs::create_symlink("/dev/zero", key); },
       "failed to read public key: {key}: not a regular file (a character device)"},
      {"50 MB of text",
       [](const fs::path& key) { WriteFile(key, std::string(50 * 1000 * 1000, 'a')); },
       "failed to read public key: {key}: larger than 65536 bytes"},
      {"upper case key",
       [](const fs::path& key) {
         WriteFile(key, "AGE1WY47XGFHRSFCYMQZL68GKJX45466R7YDAP3MFFHPD544XNHEM3PQKRL9LX\n");
       },
       "failed to parse public key "
       "\"AGE1WY47XGFHRSFCYMQZL68GKJX45466R7YDAP3MFFHPD544XNHEM3PQKRL9LX\": recipient must be "
       "lower case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run;
    const fs::path key = run.program_dir() / "key.txt";
    c.plant(key);
    RunResult r = run.Run({"-m", "getprop"});
    // Opening a FIFO that has no writer blocks, and reading /dev/zero has no end, so a run that
    // took either for a normal file would hang until the time limit.
    ASSERT_FALSE(r.timed_out);
    std::string reason = c.reason;
    if (size_t at = reason.find("{key}"); at != std::string::npos)
      reason.replace(at, 5, key.string());
    EXPECT_THAT(r.out, HasSubstr(found + "WARNING: key.txt holds no usable age public key (" +
                                 reason + "); the acquisition will not be encrypted.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Using encrypted streaming mode")));
    EXPECT_THAT(
        r.out,
        HasSubstr("ERROR: Something failed while encrypting the acquisition: " + reason + "\n"));
    EXPECT_THAT(r.out, HasSubstr("\nWARNING: The secure storage of the acquisition folder "
                                 "failed! The data is unencrypted!\n"));
    // No clear zip beside the program; the folder stays.
    std::set<std::string> program;
    for (const auto& e : fs::directory_iterator(run.program_dir())) {
      program.insert(e.path().filename());
    }
    // Comparing the whole set rules out any extra file here, an archive or a folder as well as a
    // zip.
    EXPECT_EQ(program, (std::set<std::string>{"key.txt", "tarnwick"}));
    EXPECT_TRUE(fs::exists(run.AcquisitionFolder() / "getprop.txt"));
  }
}

TEST(SafeOutputTest, AKeyFileWithACommentAndTwoKeysStreamsToBoth) {
  SimulatedRun run;
  std::string first = run.WriteKey();
  // Read now, because key.txt is written anew below with both keys in it.
  std::string first_key = ReadFile(run.program_dir() / "key.txt");
  std::string second = run.path("second.txt").string();
  ASSERT_EQ(RunBinary("/usr/bin/age-keygen", {"-o", second}).exit_status, 0);
  std::string second_key = RunBinary("/usr/bin/age-keygen", {"-y", second}).out;
  WriteFile(run.program_dir() / "key.txt",
            "# case 2026-117: examiner and lab\n" + first_key + "\n" + second_key);
  RunResult r = run.Run({"-m", "getprop"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Using encrypted streaming mode"));
  fs::path archive;
  for (const auto& e : fs::directory_iterator(run.program_dir())) {
    // The sidecar ends in .zip.age.sha256 and so does not match.
    if (e.path().string().ends_with(".zip.age")) archive = e.path();
  }
  ASSERT_FALSE(archive.empty());
  // Each identity has to open the archive alone, which shows that the data was encrypted to both
  // keys.
  for (const std::string& identity : {first, second}) {
    SCOPED_TRACE(identity);
    std::string zip = run.path("out.zip").string();
    // Without this the second pass could find the zip left by the first. Removing a file that is
    // not there is no error.
    fs::remove(zip);
    ASSERT_EQ(testing_support::AgeDecrypt(identity, archive.string(), zip), "");
    std::vector<std::string> names = testing_support::ZipNames(zip);
    EXPECT_NE(std::find(names.begin(), names.end(), "getprop.txt"), names.end());
  }
}

// The run has to refuse these folders outright: exit 1, the FATAL line as the last output, and no
// module file written.
TEST(SafeOutputTest, TheOutputFolderNeverOverwritesEvidence) {
  struct Case {
    const char* name;
    std::function<std::string(SimulatedRun& run)> prepare;  // returns the -output value
    std::string fatal;
  };
  const Case cases[] = {
      {"the program directory", [](SimulatedRun& run) { return run.program_dir().string(); },
       "the acquisition folder \"{program}\" contains the program directory \"{program}\""},
      {"a folder above the program directory",
       [](SimulatedRun& run) { return run.program_dir().parent_path().string(); },
       "the acquisition folder \"{parent}\" contains the program directory \"{program}\""},
      {"an earlier acquisition",
       [](SimulatedRun& run) {
         fs::create_directories(run.work_dir() / "case");
         WriteFile(run.work_dir() / "case" / "hashes.csv", "case/a.txt,00\n");
         return std::string("case");
       },
       "the acquisition folder \"case\" holds an earlier acquisition: \"case/hashes.csv\""},
      {"a link named like an earlier acquisition's log",
       [](SimulatedRun& run) {
         fs::create_directories(run.work_dir() / "case");
         // The target does not exist, so a check that follows links would find nothing under this
         // name. The refusal expected here means that the link itself counts as an earlier log.
         fs::create_symlink("/nonexistent", run.work_dir() / "case" / "command.log");
         return std::string("case");
       },
       "the acquisition folder \"case\" holds an earlier acquisition: \"case/command.log\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run;
    const std::string output = c.prepare(run);
    std::string fatal = c.fatal;
    for (auto [key, value] : {std::pair{"{program}", run.program_dir().string()},
                              {"{parent}", run.program_dir().parent_path().string()}}) {
      // Loops because a mark can occur twice, as {program} does in the first case; a single
      // replace would leave the second one. It ends because the paths put in do not contain the
      // mark themselves.
      for (size_t at; (at = fatal.find(key)) != std::string::npos;) {
        fatal.replace(at, std::string_view(key).size(), value);
      }
    }
    RunResult r = run.Run({"-o", output, "-m", "getprop"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out,
                EndsWith("FATAL: Impossible to initialise the acquisition: " + fatal + "\n"));
    EXPECT_FALSE(fs::exists(fs::path(output) / "getprop.txt"));
    EXPECT_FALSE(fs::exists(run.program_dir() / "getprop.txt"));
  }
}

// The folder holds neither hashes.csv nor command.log, so it is accepted for reuse, and the link
// is met when the module creates its file.
TEST(SafeOutputTest, APlantedLinkInAReusedFolderIsNotWrittenThrough) {
  SimulatedRun run;
  const fs::path folder = run.work_dir() / "case";
  fs::create_directories(folder);
  WriteFile(run.path("outside.txt"), "evidence elsewhere");
  fs::create_symlink(run.path("outside.txt"), folder / "getprop.txt");
  RunResult r = run.Run({"-o", "case", "-m", "getprop"});
  const std::string path = "case/getprop.txt";
  // The module fails instead of writing to the link's target. The path in the message is the
  // relative one given with -o.
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module getprop: failed to create file \"" +
                               path + "\": open " + path + ": symbolic link not followed\n"));
  EXPECT_EQ(ReadFile(run.path("outside.txt")), "evidence elsewhere");
  // The link stays as it was found; the manifest does not follow it either.
  EXPECT_TRUE(fs::is_symlink(folder / "getprop.txt"));
  // A row for getprop.txt would vouch for a file that lies outside the folder.
  EXPECT_THAT(ReadFile(folder / "hashes.csv"), Not(HasSubstr("getprop.txt")));
}

}  // namespace
