// The modules that copy phone files whose names the phone chooses (logs,
// temp, intrusion_logs), end to end against the simulated phone: both
// storage modes, hostile names, the intrusion-log wait and Ctrl+C.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SimulatedRun;

const std::string kILFolder = "/sdcard/Download/Intrusion Logging/";
const std::string kWaiting =
    "Waiting for intrusion logs to be written to device. (Ctrl+C to skip waiting and continue "
    "acquisition)...\n";

std::string Detected(const std::string& path) {
  return "Detected new file: " + path +
         ".\nIf you finished downloading logs, press Ctrl+C to continue acquisition.\n";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One module of a run, verbose, answering "Yes" to the intrusion-logs
// question. The output keeps the module's own lines: the DEBUG record of
// every adb child is left out.
RunResult RunModule(SimulatedRun& run, const std::string& module, RunOptions options = {}) {
  if (options.stdin_text.empty()) options.stdin_text = "Yes\n";
  RunResult r = run.Run({"-v", "-module", module}, std::move(options));
  std::string kept;
  for (const std::string& line : testing_support::Lines(r.out)) {
    if (!line.starts_with("DEBUG: adb child ")) kept += line + "\n";
  }
  r.out = kept;
  return r;
}

// Everything below `root`, relative to it, links not followed.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    paths.insert(fs::relative(it->path(), root).string());
  }
  return paths;
}

// The names of the one streaming archive of the run, decrypted with `identity`.
std::vector<std::string> ArchiveNames(SimulatedRun& run, const std::string& identity,
                                      std::string* zip_out = nullptr) {
  for (const auto& e : fs::directory_iterator(run.program_dir())) {
    if (!e.path().string().ends_with(".zip.age")) continue;
    std::string zip = run.path("out.zip").string();
    std::string failed = testing_support::AgeDecrypt(identity, e.path().string(), zip);
    if (!failed.empty()) return {"<age: " + failed + ">"};
    if (zip_out != nullptr) *zip_out = zip;
    return testing_support::ZipNames(zip);
  }
  return {"<no archive>"};
}

std::string Entry(const std::string& zip, const std::string& name) {
  return testing_support::RunBinary("/usr/bin/unzip", {"-p", zip, name}).out;
}

TEST(IntrusionLogsTest, NewFilesAreAnnouncedOnceAndCopiedAfterTheWait) {
  SimulatedRun run("aapm-on.json");
  RunOptions options;
  options.env = {{"TARNWICK_TEST_IL_LIMIT_MS", "600000"}};
  // Ctrl+C once a poll after the last download found nothing new.
  options.signals = {{Detected(kILFolder + "second device/log.bin"), 0},
                     {"DEBUG: IL: Polling found 5 intrusion logging files", SIGINT}};
  RunResult r = RunModule(run, "intrusion_logs", std::move(options));
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Would you like to download Intrusion Logs from the device?\n"
                               "Intrusion Logs:\n"));
  EXPECT_THAT(r.out, HasSubstr("Launched the Intrusion Logging settings page.\n"
                               "On the device: scroll down, tap 'Access Logs', then press "
                               "'Download and Decrypt' for each listed device.\n" +
                               kWaiting));
  EXPECT_EQ(Count(r.out, Detected(kILFolder + "heron-2026-12-21.zip")), 1u) << r.out;
  EXPECT_EQ(Count(r.out, Detected(kILFolder + "second device")), 1u);
  EXPECT_EQ(Count(r.out, Detected(kILFolder + "second device/log.bin")), 1u);
  EXPECT_THAT(r.out, Not(HasSubstr("heron-2026-12-01.zip.\n")));  // there before the wait
  EXPECT_THAT(r.out, HasSubstr("\nCtrl+C detected. Continuing acquisition...\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDownloaded 3 Instrusion Logging files from the phone.\n"
                               "Intrusion Logging acquisition is completed; continuing with "
                               "acquisition ...\n"));

  fs::path il = run.AcquisitionFolder() / "intrusion_logs";
  EXPECT_EQ(Tree(il), (std::set<std::string>{"heron-2026-12-01.zip", "heron-2026-12-21.zip",
                                             "second device", "second device/log.bin"}));
  EXPECT_EQ(ReadFile(il / "heron-2026-12-21.zip"), "intrusion log, downloaded during the wait\n");
  EXPECT_EQ(ReadFile(il / "second device/log.bin"), "log of the second device\n");

  bool screen_opened = false;
  for (const auto& call : run.AdbCalls()) {
    screen_opened |= call.argv == std::vector<std::string>{
                                      "shell", "am", "start", "-n",
                                      "com.google.android.gms/.intrusiondetection.ui.retrieval."
                                      "IntrusionDetectionRetrievalActivity"};
  }
  EXPECT_TRUE(screen_opened);
}

TEST(IntrusionLogsTest, TheWaitEndsAtItsLimit) {
  SimulatedRun run("aapm-on.json");  // the test build gives up after 2 s
  RunResult r = RunModule(run, "intrusion_logs");
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nFinished waiting for intrusion logs (15 minute timeout "
                               "reached).\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDownloaded "));
  EXPECT_THAT(r.out, Not(HasSubstr("Ctrl+C detected")));
  EXPECT_TRUE(fs::exists(run.AcquisitionFolder() / "intrusion_logs/heron-2026-12-01.zip"));
}

TEST(IntrusionLogsTest, CtrlCEndsTheWaitAndLaterEndsTheProcess) {
  SimulatedRun run("aapm-on.json");
  RunOptions options;
  options.env = {{"TARNWICK_TEST_IL_LIMIT_MS", "600000"}};
  // The first Ctrl+C comes during the wait, once a download was seen; the
  // second at the final prompt, long after the module, where it ends the run.
  options.signals = {{Detected(kILFolder + "heron-2026-12-21.zip"), SIGINT},
                     {"Press Enter to finish", SIGINT}};
  options.keep_stdin_open = true;
  RunResult r = RunModule(run, "intrusion_logs", std::move(options));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + SIGINT) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nCtrl+C detected. Continuing acquisition...\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDownloaded 3 Instrusion Logging files from the phone.\n"));
  // The copy lists the folder afresh: a file that arrived after the last poll is copied too.
  EXPECT_THAT(r.out, Not(HasSubstr("timeout reached")));
  EXPECT_THAT(r.out, HasSubstr("\nAcquisition completed.\n"));
  fs::path il = run.AcquisitionFolder() / "intrusion_logs";
  EXPECT_EQ(Tree(il), (std::set<std::string>{"heron-2026-12-01.zip", "heron-2026-12-21.zip",
                                             "second device", "second device/log.bin"}));
}

TEST(IntrusionLogsTest, ASigtermDuringTheWaitEndsTheRunWithoutWaitingOutTheLimit) {
  SimulatedRun run("aapm-on.json");
  RunOptions options;
  options.env = {{"TARNWICK_TEST_IL_LIMIT_MS", "600000"}};
  options.signals = {{Detected(kILFolder + "heron-2026-12-21.zip"), SIGTERM}};
  options.keep_stdin_open = true;
  RunResult r = RunModule(run, "intrusion_logs", std::move(options));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + SIGTERM) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Acquisition interrupted, finishing what was collected..."));
  EXPECT_THAT(r.out, Not(HasSubstr("timeout reached")));
  EXPECT_THAT(r.out, Not(HasSubstr("Press Enter")));
  // What the wait saw is named as not copied, and the module says it was
  // interrupted: not an empty folder, not a success.
  EXPECT_THAT(r.out, HasSubstr("\nWARNING: IL file not copied: " + kILFolder +
                               "heron-2026-12-21.zip: the acquisition was interrupted\n"));
  EXPECT_THAT(r.out, HasSubstr("\nERROR: failed to run module intrusion_logs: interrupted while "
                               "waiting for intrusion logs: "));
  EXPECT_THAT(r.out, HasSubstr("\nModule intrusion_logs: FAILED, "));
  EXPECT_THAT(r.out, Not(HasSubstr("No files found")));
}

TEST(IntrusionLogsTest, TheSettingDecidesWhatIsAsked) {
  struct Case {
    const char* name;
    const char* profile;
    const char* answer;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"not compatible",
       "aapm-unsupported.json",
       "Yes\n",
       {"Device is not AAPM-compatible, skipping Intrusion Logging acquisition.\n"}},
      {"settings fail",
       "aapm-settings-broken.json",
       "Yes\n",
       {"DEBUG: Failed to check AAPM compatibility: exit status 255"}},
      {"off: existing files only",
       "pixel.json",
       "Yes\n",
       {"Would you like to download Intrusion Logs from the device?\n",
        "Downloaded 0 Instrusion Logging files from the phone.\n"}},
      {"declined",
       "aapm-on.json",
       "2\n",
       {"Would you like to download Intrusion Logs from the device?\n",
        "Skipping Intrusion Logging extraction...\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run(c.profile);
    RunOptions options;
    options.stdin_text = c.answer;
    RunResult r = RunModule(run, "intrusion_logs", std::move(options));
    EXPECT_EQ(r.exit_status, 0);
    for (const std::string& line : c.said) EXPECT_THAT(r.out, HasSubstr(line));
    if (std::string(c.profile) != "pixel.json" && std::string(c.answer) != "2\n") {
      EXPECT_THAT(r.out, Not(HasSubstr("Would you like")));
    }
    EXPECT_THAT(r.out, Not(HasSubstr("Launched the Intrusion Logging settings page.")));
    EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
    EXPECT_TRUE(fs::is_empty(run.AcquisitionFolder() / "intrusion_logs"));
  }
}

TEST(IntrusionLogsTest, StreamingModeMakesEntriesAndNoHostFiles) {
  SimulatedRun run("aapm-on.json");
  std::string identity = run.WriteKey();
  RunOptions options;
  options.env = {{"TARNWICK_TEST_IL_LIMIT_MS", "600000"}};
  options.signals = {{Detected(kILFolder + "second device/log.bin"), SIGINT}};
  RunResult r = RunModule(run, "intrusion_logs", std::move(options));
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(fs::is_empty(run.work_dir()));
  std::string zip;
  std::vector<std::string> names = ArchiveNames(run, identity, &zip);
  std::set<std::string> il_entries;
  for (const std::string& name : names) {
    if (name.starts_with("intrusion_logs")) il_entries.insert(name);
  }
  EXPECT_EQ(il_entries, (std::set<std::string>{"intrusion_logs/heron-2026-12-01.zip",
                                               "intrusion_logs/heron-2026-12-21.zip",
                                               "intrusion_logs/second device/log.bin"}));
  EXPECT_EQ(Entry(zip, "intrusion_logs/second device/log.bin"), "log of the second device\n");
  EXPECT_THAT(r.out, HasSubstr("DEBUG: Copied IL file " + kILFolder +
                               "heron-2026-12-21.zip as intrusion_logs/heron-2026-12-21.zip\n"));
}

// Hostile names in the log, temporary and intrusion-log folders: climbing
// listings are skipped with an ERROR line, backslash names stay single file
// names on this host, refused log files are skipped without a word, and no
// folder is pulled a second time inside itself.
struct HostileCase {
  const char* module;
  const char* folder;
  std::set<std::string> copied;     // below the module's folder
  std::vector<std::string> absent;  // below the module's folder
  std::vector<std::string> said;    // lines of the run's output
  std::vector<std::string> unsaid;  // texts that must not appear
};

// Entries every streaming archive holds beside the modules' own.
const std::set<std::string> kRunRecords = {"acquisition.json", "command.log", "entries.sha256",
                                           "case.json",        "device.json", "findings.json",
                                           "report.html",      "run.json"};

const std::string kHeldCopy = "adb: error: failed to copy '/data/local/tmp/held.bin' to '";

TEST(HostileNamesTest, NormalModeWritesNothingOutsideTheModuleFolders) {
  const HostileCase cases[] = {
      {"logs",
       "logs",
       {"data/anr/traces.txt", "data/anr/sub/inner/trace_01.txt",
        "data/anr/..\\..\\anr-escape.txt"},
       {"data/anr/sub/inner/inner", "data/anr/held.txt", "tmp"},
       {"Skipping log file with path traversal: "
        "/sdcard/log/../../../../../../tmp/tarnwick-escape.txt\n",
        "Failed to pull log file /proc/last_kmsg: adb: error: failed to stat remote object "
        "'/proc/last_kmsg': No such file or directory\n"},
       {"held.txt:", "/proc/kmsg:", "anr-escape.txt:"}},
      {"temp",
       "tmp",
       {"a/b/deep.txt", "a/empty.log", "..\\..\\tmp-escape.txt"},
       // The tool's own collector is no part of the phone's temporary files.
       {"a/b/b", "held.bin", "collector"},
       {"Failed to pull temp file /data/local/tmp/held.bin: " + kHeldCopy,
        "Leaving out /data/local/tmp/collector: the collector this tool pushed (SHA-256 "},
       {"tmp-escape.txt:"}},
      {"intrusion_logs",
       "intrusion_logs",
       {"report.zip", "..\\..\\il-escape.bin"},
       {},
       {"Skipping IL file with path traversal: " + kILFolder +
            "../../../../../../../tmp/il-escape.bin\n",
        "Downloaded 2 Instrusion Logging files from the phone.\n"},
       {"Failed to pull IL file"}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.module);
    SimulatedRun run("hostile-names.json");
    RunResult r = RunModule(run, c.module);
    ASSERT_EQ(r.exit_status, 0) << r.out;
    fs::path folder = run.AcquisitionFolder();
    std::set<std::string> tree = Tree(folder / c.folder);
    for (const std::string& path : c.copied) EXPECT_TRUE(tree.contains(path)) << path;
    for (const std::string& path : c.absent) EXPECT_FALSE(tree.contains(path)) << path;
    for (const std::string& line : c.said) EXPECT_THAT(r.out, HasSubstr("\n" + line));
    for (const std::string& text : c.unsaid) EXPECT_THAT(r.out, Not(HasSubstr(text)));
    // Nothing beside the acquisition folder, nothing in it but the module folders and the run's
    // records.
    EXPECT_EQ(Tree(run.work_dir()).size(), Tree(folder).size() + 1);
    for (const std::string& top : Tree(folder)) {
      if (top.find('/') != std::string::npos) continue;
      EXPECT_THAT(top, testing::AnyOf("logs", "tmp", "intrusion_logs", "hashes.csv",
                                      testing::AnyOfArray(kRunRecords)));
    }
    EXPECT_FALSE(fs::exists("/tmp/tarnwick-escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/il-escape.bin"));
    if (std::string(c.module) == "logs") {
      // Most phones have no /proc/last_kmsg: no fault of the run.
      const std::string log = ReadFile(folder / "command.log");
      EXPECT_THAT(log, HasSubstr("[INFO] Failed to pull log file /proc/last_kmsg: "));
      EXPECT_THAT(log, Not(HasSubstr("[ERROR] Failed to pull log file /proc/last_kmsg")));
    }
  }
}

TEST(HostileNamesTest, StreamingModeKeepsToTheModuleEntries) {
  const HostileCase cases[] = {
      {"logs",
       "logs",
       // Files the phone refuses or does not have get no entry.
       {"logs/data/anr/traces.txt", "logs/data/anr/sub/inner/trace_01.txt"},
       {},
       {"Skipping log file with path traversal: "
        "/sdcard/log/../../../../../../tmp/tarnwick-escape.txt\n",
        "Failed to store log file /data/anr/..\\..\\anr-escape.txt: unsafe zip "
        "entry name: \"logs/data/anr/..\\\\..\\\\anr-escape.txt\"\n",
        "Failed to stream log file /proc/last_kmsg: failed to pull \"/proc/last_kmsg\" to writer: "
        "exit status 1: cat: /proc/last_kmsg: No such file or directory\n"},
       // Refused by the phone (Permission denied): no word, whatever the file.
       {"Failed to stream log file /data/system/", "Failed to stream log file /proc/kmsg",
        "Failed to stream log file /sys/fs/pstore/", "Failed to stream log file /data/anr/held"}},
      {"temp",
       "tmp",
       // An empty file is stored as the empty entry it is.
       {"tmp/a/b/deep.txt", "tmp/a/empty.log"},
       {"tmp/collector"},
       {"Leaving out /data/local/tmp/collector: the collector this tool pushed (SHA-256 ",
        "Failed to store temp file /data/local/tmp/..\\..\\tmp-escape.txt: "
        "unsafe zip entry name: \"tmp/..\\\\..\\\\tmp-escape.txt\"\n",
        "Failed to stream temp file /data/local/tmp/held.bin: "},
       {}},
      {"intrusion_logs",
       "intrusion_logs",
       {"intrusion_logs/report.zip"},
       {},
       {"Skipping IL file with path traversal: " + kILFolder +
            "../../../../../../../tmp/il-escape.bin\n",
        "Failed to store IL file " + kILFolder +
            "..\\..\\il-escape.bin: unsafe zip entry name: "
            "\"intrusion_logs/..\\\\..\\\\il-escape.bin\"\n"},
       {}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.module);
    SimulatedRun run("hostile-names.json");
    std::string identity = run.WriteKey();
    RunResult r = RunModule(run, c.module);
    ASSERT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(fs::is_empty(run.work_dir()));
    std::set<std::string> entries;
    for (const std::string& name : ArchiveNames(run, identity)) {
      if (!kRunRecords.contains(name)) entries.insert(name);
    }
    // Exactly the files: no entry for a folder, none outside the module's prefix.
    EXPECT_EQ(entries, c.copied);
    for (const std::string& line : c.said) EXPECT_THAT(r.out, HasSubstr("\n" + line));
    for (const std::string& text : c.unsaid) EXPECT_THAT(r.out, Not(HasSubstr(text)));
  }
}

// A copy that the host's disk refuses is no copy: the module fails with it
// and so does the run, whichever file it was.
TEST(RefusedWritesTest, ACopyTheDiskRefusesFailsItsModuleAndTheRun) {
  const struct {
    const char* module;
    const char* profile;
    std::string failure;
  } cases[] = {
      {"logs", "pixel.json", "failed to run module logs: failed to store log file /"},
      {"temp", "hostile-names.json",
       "failed to run module temp: failed to store temp file /data/local/tmp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    // What adb pull says when the host's disk is full.
    SimulatedRun run(std::string(R"({"extends": ")") + TARNWICK_SOURCE_DIR +
                     "/tests/simulator/profiles/" + c.profile + R"(",
        "adb": {"pull": {"stdout": "adb: error: cannot create file/directory 'x': No space left on device\n",
                         "exit": 1}}})");
    RunResult r = RunModule(run, c.module);
    EXPECT_EQ(r.exit_status, 3) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nERROR: " + c.failure));
    EXPECT_THAT(r.out, HasSubstr("No space left on device"));
    EXPECT_THAT(r.out, HasSubstr(std::string("\nModule ") + c.module + ": FAILED"));
  }
}

}  // namespace
