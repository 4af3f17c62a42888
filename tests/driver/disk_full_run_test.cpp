// Whole acquisitions onto a nearly full file system (a small tmpfs in a user
// and mount namespace): every refused write is reported with its path, the
// run finishes, and what is left verifies.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::RunResult;
using testing_support::SimulatedRun;

constexpr std::uint64_t kMiBytes = 1024 * 1024;

// Puts `disk` on a tmpfs with `free_bytes` left for the run; its content after
// the run appears in run.path("result").
void OnNearlyFullDisk(SimulatedRun& run, testing_support::RunOptions& options, const fs::path& disk,
                      std::uint64_t free_bytes) {
  run.launcher = {"/usr/bin/unshare", "-Urm", "/bin/sh",
                  std::string(TARNWICK_SOURCE_DIR) + "/tests/driver/nearly_full_disk.sh"};
  options.env = {{"DISK", disk.string()},
                 {"LEAVE", std::to_string(free_bytes)},
                 {"RESULT", run.path("result").string()}};
}

// Why this machine cannot mount a tmpfs of the test's own, or empty text.
std::string NamespacesUnavailable(const SimulatedRun& run) {
  RunResult probe = RunBinary(
      "/usr/bin/unshare",
      {"-Urm", "/bin/sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\"", run.work_dir().string()});
  if (probe.exit_status == 0) return "";
  return "no user and mount namespace with a tmpfs here: " + probe.out + probe.err;
}

testing_support::RunOptions InFolder(const fs::path& folder) {
  testing_support::RunOptions options;
  options.cwd = folder.string();
  return options;
}

// "Only SMS" for the backup, no intrusion logs, no APK copies.
testing_support::RunOptions Answers() {
  testing_support::RunOptions options;
  options.stdin_text = "Only SMS\nNo\nDo not download any\n";
  return options;
}

// The encrypted archive in `folder`, or an empty path.
fs::path Archive(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().string().ends_with(".zip.age")) return e.path();
  }
  return {};
}

// The lines of `out` that report a failure.
std::vector<std::string> FailureLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(out)) {
    if (line.starts_with("ERROR: ") || line.starts_with("Impossible to save")) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(DiskFullRunTest, StreamingModeClosesTheArchiveIntoItsReserve) {
  SimulatedRun run("large-streams.json");
  if (std::string why = NamespacesUnavailable(run); !why.empty()) GTEST_SKIP() << why;
  std::string identity = run.WriteKey();
  testing_support::RunOptions options = Answers();
  // Room for the 1 MiB backup and the archive's reserve, not for the 48 MiB bugreport.
  OnNearlyFullDisk(run, options, run.program_dir(), 40 * kMiBytes);
  RunResult r = run.Run({}, options);
  EXPECT_EQ(r.exit_status, 3) << r.out << r.err;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Started encrypted streaming to (\\S+)\n")))
      << r.out;
  const std::string archive = m[1];
  const std::string refused = "write " + archive + ": no space left on device";
  const std::vector<std::string> failures = FailureLines(r.out);
  ASSERT_FALSE(failures.empty()) << r.out;
  EXPECT_EQ(failures.front(),
            "ERROR: failed to run module bugreport: failed to stream bugreport to encrypted "
            "archive: failed to stream bugreport to zip: failed to stream bugreport file: " +
                refused);
  // Every module after it is refused too, naming the archive.
  EXPECT_GE(failures.size(), 5u);
  for (const std::string& line : failures) EXPECT_THAT(line, HasSubstr(refused));
  EXPECT_THAT(r.out, HasSubstr("Encrypted archive created successfully at " + archive + "\n"));

  // The archive is whole: it decrypts, unzips, and its digests verify the
  // entries that were written; the cut bugreport is kept but not vouched for.
  const fs::path result = run.path("result");
  const fs::path stored = result / fs::path(archive).filename();
  RunResult sum = RunBinary("/usr/bin/sha256sum", {"-c", stored.filename().string() + ".sha256"},
                            InFolder(result));
  EXPECT_EQ(sum.exit_status, 0) << sum.out << sum.err;
  const std::string zip = run.path("out.zip").string();
  ASSERT_EQ(testing_support::AgeDecrypt(identity, stored.string(), zip), "");
  EXPECT_EQ(RunBinary("/usr/bin/unzip", {"-tq", zip}).exit_status, 0);
  const fs::path unzipped = run.path("unzipped");
  fs::create_directories(unzipped);
  ASSERT_EQ(RunBinary("/usr/bin/unzip", {"-q", zip, "-d", unzipped.string()}).exit_status, 0);
  const std::string digests = ReadFile(unzipped / "entries.sha256");
  EXPECT_THAT(digests, HasSubstr("  backup.ab\n"));
  EXPECT_THAT(digests, Not(HasSubstr("bugreport.zip")));
  EXPECT_TRUE(fs::exists(unzipped / "bugreport.zip"));
  EXPECT_EQ(
      RunBinary("/usr/bin/sha256sum", {"-c", "entries.sha256"}, InFolder(unzipped)).exit_status, 0);
  EXPECT_THAT(ReadFile(unzipped / "command.log"), HasSubstr(refused));
}

TEST(DiskFullRunTest, StreamingModeWithNoRoomAtAllNamesThePartialArchive) {
  SimulatedRun run;
  if (std::string why = NamespacesUnavailable(run); !why.empty()) GTEST_SKIP() << why;
  run.WriteKey();
  testing_support::RunOptions options;
  OnNearlyFullDisk(run, options, run.program_dir(), 0);
  RunResult r = run.Run({"-m", "getprop"}, options);
  EXPECT_EQ(r.exit_status, 3) << r.out << r.err;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Started encrypted streaming to (\\S+)\n")))
      << r.out;
  const std::string archive = m[1];
  const std::string refused = "write " + archive + ": no space left on device";
  EXPECT_THAT(r.out,
              HasSubstr("ERROR: failed to run module getprop: failed to create file in zip: " +
                        refused + "\n"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to close encrypted archive: failed to close output "
                               "file: " +
                               refused + "\nERROR: The encrypted archive " + archive +
                               " is incomplete: it holds only what was written before the "
                               "failure\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Encrypted archive created successfully")));
  EXPECT_FALSE(
      fs::exists(run.path("result") / (fs::path(archive).filename().string() + ".sha256")));
}

TEST(DiskFullRunTest, NormalModeReportsEveryRefusedFileAndKeepsAVerifiableFolder) {
  SimulatedRun run("large-streams.json");
  if (std::string why = NamespacesUnavailable(run); !why.empty()) GTEST_SKIP() << why;
  const fs::path disk = run.work_dir() / "small";
  fs::create_directories(disk);
  testing_support::RunOptions options = Answers();
  // Room for the text outputs, not for the 64 MiB backup or the 48 MiB bugreport.
  OnNearlyFullDisk(run, options, disk, 8 * kMiBytes);
  RunResult r = run.Run({"-o", "small/acq"}, options);
  EXPECT_EQ(r.exit_status, 3) << r.out << r.err;

  const std::vector<std::string> failures = FailureLines(r.out);
  ASSERT_EQ(failures.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_match(
      failures[0], std::regex("ERROR: failed to run module backup: write "
                              "small/acq/backup\\.ab\\.partial-\\d+: no space left on device")))
      << failures[0];
  EXPECT_TRUE(std::regex_match(
      failures[1], std::regex("ERROR: failed to run module bugreport: write "
                              "small/acq/bugreport\\.zip\\.partial-\\d+: no space left on device")))
      << failures[1];

  // Nothing cut short is left, and the manifest verifies what is there.
  const fs::path result = run.path("result");
  EXPECT_FALSE(fs::exists(result / "acq" / "backup.ab"));
  EXPECT_FALSE(fs::exists(result / "acq" / "bugreport.zip"));
  for (const auto& entry : fs::directory_iterator(result / "acq")) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".partial")));
  }
  EXPECT_TRUE(fs::exists(result / "acq" / "getprop.txt"));
  RunResult verified =
      RunBinary("/bin/sh",
                {"-c",
                 "sed 's|^small/||' acq/hashes.csv | awk -F, '{print $2\"  \"$1}' | "
                 "sha256sum -c"},
                InFolder(result));
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
}

TEST(DiskFullRunTest, NormalModeOnAFullDiskLeavesNoCutFileAndSaysTheLogLostLines) {
  SimulatedRun run;
  if (std::string why = NamespacesUnavailable(run); !why.empty()) GTEST_SKIP() << why;
  const fs::path disk = run.work_dir() / "small";
  fs::create_directories(disk);
  testing_support::RunOptions options;
  OnNearlyFullDisk(run, options, disk, 0);
  RunResult r = run.Run({"-m", "getprop", "-o", "small/acq"}, options);
  EXPECT_NE(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to write to the log file small/acq/command.log: "
                               "write small/acq/command.log: no space left on device\n"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module getprop: failed to write content to "
                               "file \"small/acq/getprop.txt\": write small/acq/getprop.txt: no "
                               "space left on device\n"));
  EXPECT_FALSE(fs::exists(run.path("result") / "acq" / "getprop.txt"));
}

TEST(DiskFullRunTest, NormalModeSecureStorageCutShortLeavesNothingInTheClear) {
  SimulatedRun run("large-streams.json");
  if (std::string why = NamespacesUnavailable(run); !why.empty()) GTEST_SKIP() << why;
  // The X25519 point 0: a key that parses but cannot be encrypted to, so the
  // run is in normal mode with key.txt present.
  {
    std::ofstream key(run.program_dir() / "key.txt");
    key << "age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq5cu47z\n";
  }
  testing_support::RunOptions options;
  // Room for the start of the zip of the 48 MiB bugreport, not for all of it.
  OnNearlyFullDisk(run, options, run.program_dir(), 8 * kMiBytes);
  RunResult r = run.Run({"-m", "bugreport"}, options);
  EXPECT_EQ(r.exit_status, 3) << r.out << r.err;

  const fs::path folder = run.AcquisitionFolder();
  const std::string zip = (run.program_dir() / (folder.filename().string() + ".zip")).string();
  EXPECT_THAT(r.out, HasSubstr("\nERROR: Removed the incomplete unencrypted archive " + zip +
                               " after the failure; the acquisition folder is kept as it "
                               "was\nERROR: Something failed while encrypting the acquisition: "
                               "failed to add directory to ZIP: write " +
                               zip + ": no space left on device\n"));
  // Nothing but the key is left beside the program; the folder is whole.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(run.path("result"))) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"key.txt"});
  RunResult verified = RunBinary(
      "/bin/sh",
      {"-c", "awk -F, '{print $2\"  \"$1}' \"$0\"/hashes.csv | sha256sum -c", folder.string()},
      InFolder(run.work_dir()));
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("/bugreport.zip: OK\n"));
}

}  // namespace

// The exit status a run.json states, or -1 when it states none.
int RecordedStatus(const std::string& run_json) {
  std::smatch m;
  if (!std::regex_search(run_json, m, std::regex("\n \"exit_status\": (\\d+)\n?\\}$"))) return -1;
  return std::stoi(m[1]);
}

// A disk that fills up right before one of the finishing steps, in both
// modes: run.json states the exit status the run ends with, and what is left
// verifies, or -verify reports what is missing.
TEST(DiskFullRunTest, ADiskThatFillsWhileFinishingLeavesARecordOfHowTheRunEnds) {
  struct Case {
    const char* step;
    bool streaming;
    int status;         // the run's exit status; -1: any, as long as run.json says it
    bool recorded;      // whether run.json is there
    int verify_status;  // -verify's exit status on what is left
    const char* error;  // an ERROR line the run prints, or ""
    // A folder with key.txt beside the program, which secure storage then
    // zips there; the key parses but cannot be encrypted to.
    bool secured = false;
  };
  const Case cases[] = {
      {"run.json", false, 1, false, 1, "ERROR: Failed to save the record of the run: "},
      {"hashes.csv", false, 1, true, 1, "ERROR: Failed to generate list of file hashes: "},
      {"acquisition.json", false, 3, true, 1, "ERROR: Failed to save the acquisition details: "},
      // The last lines may still fit in the log's last block.
      {"command.log", false, -1, true, 0, ""},
      {"secure storage", false, 3, true, 0,
       "ERROR: Something failed while encrypting the acquisition: ", true},
      {"entries.sha256", true, 0, true, 0, ""},
      {"acquisition.json", true, 0, true, 0, ""},
      {"command.log", true, 0, true, 0, ""},
      {"run.json", true, 0, true, 0, ""},
      {"archive close", true, 0, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.streaming ? "archive, " : "folder, ") + c.step);
    SimulatedRun run;
    if (std::string why = NamespacesUnavailable(run); !why.empty()) GTEST_SKIP() << why;
    const std::string identity = c.streaming ? run.WriteKey() : "";
    if (c.secured) {
      std::ofstream key(run.program_dir() / "key.txt");
      key << "age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq5cu47z\n";
    }
    const fs::path disk = c.streaming || c.secured ? run.program_dir() : run.work_dir() / "small";
    fs::create_directories(disk);
    testing_support::RunOptions options;
    // Room for the run; the archive keeps 24 MiB of it in reserve.
    OnNearlyFullDisk(run, options, disk, (c.streaming ? 40 : 8) * kMiBytes);
    options.env.push_back({"TARNWICK_TEST_FILL_DISK_AT", c.step});
    options.env.push_back({"TARNWICK_TEST_FILL_DISK", (disk / ".filler").string()});
    std::vector<std::string> args = {"-m", "getprop"};
    if (!c.streaming) args.insert(args.end(), {"-o", c.secured ? "acq" : "small/acq"});
    RunResult r = run.Run(args, options);
    if (c.status >= 0) {
      EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    }
    if (*c.error != '\0') {
      EXPECT_THAT(r.out, HasSubstr("\n" + std::string(c.error))) << r.out;
    }

    const fs::path result = run.path("result");
    std::string record;
    fs::path checked;
    if (c.streaming) {
      checked = Archive(result);
      const std::string zip = run.path("out.zip").string();
      ASSERT_EQ(testing_support::AgeDecrypt(identity, checked.string(), zip), "");
      record = RunBinary("/usr/bin/unzip", {"-p", zip, "run.json"}).out;
    } else {
      checked = c.secured ? run.work_dir() / "acq" : result / "acq";
      if (fs::exists(checked / "run.json")) record = ReadFile(checked / "run.json");
    }
    EXPECT_EQ(!record.empty(), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(RecordedStatus(record), r.exit_status) << record;
    }

    // Verification reads what was copied out of the tmpfs, outside the namespace.
    run.launcher.clear();
    std::vector<std::string> verify = {"-verify", checked.string()};
    if (c.streaming) verify.insert(verify.end(), {"-identity", identity});
    RunResult verified = run.Run(verify);
    EXPECT_EQ(verified.exit_status, c.verify_status) << verified.out;
  }
}
