// Runs that are interrupted or lose their phone half way still finish what
// they collected: the archive decrypts and opens, the folder's manifest
// verifies, and the exit status tells what happened.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/whole_runs.h"
#include "testing/shared_run.h"
#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::Lines;
using testing_support::RunBinary;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SharedRun;
using testing_support::SimulatedRun;
using testing_support::TempDir;

constexpr const char* kInterrupted = "Acquisition interrupted, finishing what was collected...";
// The summary lines of the modules after the bugreport, which an interruption
// during it keeps from running, and the start of the totals.
constexpr const char* kNotRunSummary =
    "\nModule files: NOT RUN\nModule settings: NOT RUN\nModule selinux: NOT RUN\n"
    "Module environment: NOT RUN\nModule root_binaries: NOT RUN\nModule mounts: NOT RUN\n"
    "Module logcat: NOT RUN\nModule logs: NOT RUN\nModule temp: NOT RUN\n"
    "Modules: 8 run, ";

// Answers for the menus of a whole run: no backup, no intrusion logs, no APK
// copies. An interrupted run must not prompt at the end, so its standard
// input stays open: a prompt would wait there until the timeout.
RunOptions Answers() {
  RunOptions options;
  options.stdin_text = whole_runs::kNoBackup;
  options.keep_stdin_open = true;
  return options;
}

// Processes still running with the simulator state `state` in their environment.
std::vector<std::string> SimulatorChildrenLeft(const fs::path& state) {
  const std::string marker = "TARNWICK_SIM_STATE=" + state.string();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ = testing_support::ReadFile(entry.path() / "environ");
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, end - at, marker) == 0) left.push_back(name);
      at = end + 1;
    }
  }
  return left;
}

TEST(InterruptRunTest, StreamingModeClosesTheArchiveWithWhatWasFinished) {
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  for (const Case& c : {Case{"Ctrl+C", SIGINT, 130}, Case{"SIGTERM", SIGTERM, 143}}) {
    SCOPED_TRACE(c.name);
    const SharedRun run(whole_runs::InterruptedDuringTheBugreport(c.signal));
    const RunResult& r = run.result();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status) << r.out;
    EXPECT_THAT(r.out, HasSubstr(kInterrupted));
    EXPECT_THAT(r.out, HasSubstr("\"bugreport.zip\" was being written when the acquisition was "
                                 "interrupted and is incomplete"));
    EXPECT_THAT(r.out, Not(HasSubstr("Press ")));
    EXPECT_THAT(r.out, Not(HasSubstr("Collecting list of files")));  // no module after
    // The summary still names every module: those that ran as they ended, the
    // rest as not run.
    EXPECT_THAT(r.out, HasSubstr("\nModule getprop: OK, "));
    EXPECT_THAT(r.out, HasSubstr(kNotRunSummary));
    EXPECT_THAT(SimulatorChildrenLeft(run.path("state")), testing::IsEmpty());

    const TempDir dir;
    const std::string zip = dir / "out.zip";
    ASSERT_EQ(testing_support::AgeDecrypt(run.identity(), run.Archive().string(), zip), "");
    EXPECT_EQ(RunBinary("/usr/bin/unzip", {"-tq", zip}).exit_status, 0);
    std::vector<std::string> names = testing_support::ZipNames(zip);
    std::set<std::string> got(names.begin(), names.end());
    for (const char* name : {"getprop.txt", "dumpsys.txt", "services.txt", "bugreport.zip",
                             "entries.sha256", "acquisition.json", "command.log"}) {
      EXPECT_TRUE(got.count(name)) << name;
    }
    EXPECT_FALSE(got.count("files.json"));
    // The cut entry holds what had arrived and has no digest line, so that
    // the check passes only for what is whole.
    const fs::path unpacked = dir.path() / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(RunBinary("/usr/bin/unzip", {"-q", zip, "-d", unpacked.string()}).exit_status, 0);
    RunOptions in_folder;
    in_folder.cwd = unpacked.string();
    EXPECT_EQ(
        RunBinary("/usr/bin/sha256sum", {"-c", "--quiet", "entries.sha256"}, in_folder).exit_status,
        0);
    EXPECT_LT(fs::file_size(unpacked / "bugreport.zip"), 64u << 20);
    EXPECT_THAT(testing_support::ReadFile(unpacked / "entries.sha256"),
                Not(HasSubstr("  bugreport.zip\n")));
    EXPECT_THAT(testing_support::ReadFile(unpacked / "command.log"), HasSubstr(kInterrupted));
  }
}

// A signal while the acquisition is still being set up (the collector goes
// onto the phone after the archive was opened) closes that archive too.
TEST(InterruptRunTest, ASignalDuringTheSetUpStillClosesTheArchive) {
  SimulatedRun run("pixel.json");
  std::string identity = run.WriteKey();
  RunOptions options = Answers();
  options.signals = {{"Deploying collector binary", SIGTERM}};
  RunResult r = run.Run({"-v"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 143) << r.out;
  EXPECT_THAT(r.out, HasSubstr(kInterrupted));
  EXPECT_THAT(r.out, Not(HasSubstr("Press ")));
  EXPECT_THAT(SimulatorChildrenLeft(run.phone().StateDir()), testing::IsEmpty());
  std::string zip = run.path("out.zip").string();
  ASSERT_EQ(testing_support::AgeDecrypt(identity, run.Archive().string(), zip), "");
  EXPECT_EQ(RunBinary("/usr/bin/unzip", {"-tq", zip}).exit_status, 0);
  EXPECT_THAT(testing_support::ZipNames(zip),
              testing::IsSupersetOf({"entries.sha256", "acquisition.json", "command.log"}));
}

// A first signal while the archive is being finished does not cut the
// finishing short: the archive is whole, and there is no final prompt. The
// phone's clock, read after "Finalizing", takes seconds to answer, so the
// signal comes before the finishing ends however slow the machine is.
TEST(InterruptRunTest, ASignalWhileFinishingLetsTheArchiveClose) {
  SimulatedRun run("slow-clock.json");
  std::string identity = run.WriteKey();
  RunOptions options = Answers();
  options.signals = {{"Finalizing encrypted acquisition...", SIGTERM}};
  RunResult r = run.Run({}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 143) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Acquisition interrupted while it was being finished"));
  EXPECT_THAT(r.out, HasSubstr("Module temp: OK"));
  EXPECT_THAT(r.out, Not(HasSubstr("Press ")));
  std::string zip = run.path("out.zip").string();
  ASSERT_EQ(testing_support::AgeDecrypt(identity, run.Archive().string(), zip), "");
  EXPECT_EQ(RunBinary("/usr/bin/unzip", {"-tq", zip}).exit_status, 0);
  EXPECT_THAT(
      testing_support::ZipNames(zip),
      testing::IsSupersetOf({"files.json", "entries.sha256", "acquisition.json", "command.log"}));
}

TEST(InterruptRunTest, NormalModeFinishesTheFolderAndItsManifest) {
  SimulatedRun run("slow-bugreport.json");
  RunOptions options = Answers();
  options.signals = {{"Generating a bugreport for the device...", SIGHUP}};
  RunResult r = run.Run({}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 129) << r.out;
  EXPECT_THAT(r.out, HasSubstr(kInterrupted));
  EXPECT_THAT(r.out, Not(HasSubstr("Press ")));
  EXPECT_THAT(SimulatorChildrenLeft(run.phone().StateDir()), testing::IsEmpty());
  fs::path folder = run.AcquisitionFolder();
  for (const char* name : {"getprop.txt", "hashes.csv", "acquisition.json", "command.log"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "files.json"));
  EXPECT_THAT(r.out, HasSubstr(kNotRunSummary));
  // The interrupted run still has its report, which says so at its top.
  const std::string report = testing_support::ReadFile(folder / "report.html");
  EXPECT_THAT(report, HasSubstr("This acquisition was INTERRUPTED"));
  EXPECT_THAT(report, HasSubstr("<tr><td>files</td><td class=\"high\">NOT RUN</td>"));
  RunOptions in_folder;
  in_folder.cwd = folder.parent_path().string();  // the manifest names the folder too
  RunResult check = RunBinary("/bin/sh",
                              {"-c", "awk -F, '{print $2\"  \"$1}' \"$0\" | sha256sum -c --quiet",
                               (folder / "hashes.csv").string()},
                              in_folder);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
}

TEST(InterruptRunTest, APhoneLostHalfWayFailsTheRestFastAndStillFinishes) {
  const SharedRun run(whole_runs::LostPhone());
  const RunResult& r = run.result();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("failed to run `adb shell dumpsys`: exit status 1: "
                               "error: no devices/emulators found"));
  EXPECT_THAT(r.out, HasSubstr("Module getprop: OK"));
  EXPECT_THAT(r.out, HasSubstr("Module dumpsys: FAILED"));
  // Modules that take a failed command for an empty answer, and the
  // collector's upload, fail with adb's reason too.
  const std::string lost = "the phone was lost: error: no devices/emulators found\n";
  for (const std::string module : {"processes", "files", "root_binaries", "mounts"}) {
    EXPECT_THAT(r.out, HasSubstr("\nERROR: failed to run module " + module + ": " + lost));
    EXPECT_THAT(r.out, HasSubstr("\nModule " + module + ": FAILED, "));
  }
  EXPECT_THAT(r.out, HasSubstr("Acquisition completed."));
  const TempDir dir;
  const std::string zip = dir / "out.zip";
  ASSERT_EQ(testing_support::AgeDecrypt(run.identity(), run.Archive().string(), zip), "");
  std::vector<std::string> names = testing_support::ZipNames(zip);
  EXPECT_THAT(names, testing::IsSupersetOf({"getprop.txt", "acquisition.json", "command.log"}));
  // The phone sent no report: no empty entry stands for one.
  EXPECT_THAT(names, Not(testing::Contains("bugreport.zip")));
}

}  // namespace
