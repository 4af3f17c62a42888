// Whole acquisitions of the simulated phone: normal mode, streaming mode,
// secure storage, and the finishing steps' failure paths.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/whole_runs.h"
#include "testing/digest.h"
#include "testing/shared_run.h"
#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::Sha256Hex;
using testing_support::SharedRun;
using testing_support::SimulatedRun;
using testing_support::TempDir;

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

const std::set<std::string> kPixelFiles = {"acquisition.json",    "backup.ab",
                                           "bugreport.zip",       "command.log",
                                           "dumpsys.txt",         "env.txt",
                                           "files.json",          "getprop.txt",
                                           "hashes.csv",          "logcat.txt",
                                           "logcat_old.txt",      "mounts.json",
                                           "packages.json",       "processes.json",
                                           "root_binaries.json",  "selinux.txt",
                                           "services.txt",        "settings_global.txt",
                                           "settings_secure.txt", "settings_system.txt",
                                           "users.txt",           "case.json",
                                           "device.json",         "findings.json",
                                           "report.html",         "run.json"};
// The files of kPixelFiles that no module stores: the run's own records.
constexpr size_t kPixelRunRecords = 8;
// The folders of the copying modules, and what they copy from the pixel phone
// in normal mode (its other log files refuse to be read or are missing; the
// temporary folder holds only the collector this tool pushed, left out).
const std::set<std::string> kPixelFolders = {"intrusion_logs", "logs", "tmp"};
const std::set<std::string> kPixelCopies = {"logs/data/anr/traces.txt"};
// Streaming mode stores the same: a log file the phone refuses or does not
// have gets no entry, as it gets no file in normal mode.
const std::set<std::string> kPixelEntries = kPixelCopies;

std::set<std::string> Union(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// acquisition.json byte for byte, with the values that change from run to run as patterns.
std::regex AcquisitionJson(const std::string& storage, const std::string& completed,
                           const std::string& collector, bool streaming) {
  return std::regex(
      "\\{\n"
      " \"uuid\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\",\n"
      " \"tarnwick_version\": \"1\\.8\\.3\",\n"
      " \"storage_path\": \"" +
      storage +
      "\",\n"
      " \"started\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{0,8}[1-9])?Z\",\n"
      " \"completed\": \"" +
      completed +
      "\",\n"
      " \"collector\": " +
      collector +
      ",\n"
      " \"tmp_dir\": \"/data/local/tmp/\",\n"
      " \"sdcard\": \"/sdcard/\",\n"
      " \"cpu\": \"[a-z0-9_-]+\",\n"
      " \"streaming_mode\": " +
      (streaming ? "true" : "false") +
      "\n"
      "\\}");
}

std::string CollectorJson(const std::string& adb_path) {
  return "\\{\n"
         "  \"ExePath\": \"/data/local/tmp/collector\",\n"
         "  \"Installed\": false,\n"
         "  \"Adb\": \\{\n"
         "   \"ExePath\": \"" +
         adb_path +
         "\",\n"
         "   \"Serial\": \"\"\n"
         "  \\},\n"
         "  \"Architecture\": \"arm64-v8a\"\n"
         " \\}";
}

const std::string kSimAdb = testing_support::kSimulatorAdb;

TEST(AcquisitionRunTest, NormalModeLeavesAVerifiableReadOnlyFolder) {
  const SharedRun run(whole_runs::PixelNormal());
  const RunResult& r = run.result();
  ASSERT_EQ(r.exit_status, 0) << r.out;
  fs::path folder = run.AcquisitionFolder();
  std::string uuid = folder.filename();
  EXPECT_THAT(r.out, HasSubstr("\nStarted new acquisition in " + uuid + "\n"));
  // The packages module's folder stays empty: no APK is copied.
  std::set<std::string> in_folder = Union(kPixelFiles, kPixelFolders);
  in_folder.insert("apks");
  EXPECT_EQ(Names(folder), in_folder);
  // The summary: one line per module, then the totals, which count every
  // file in the folder but command.log, the three the finishing steps wrote
  // and the run's own records.
  std::smatch summary;
  // The phone's clock is read with the end snapshot, before the finishing steps.
  EXPECT_THAT(r.out,
              testing::ContainsRegex("\nPhone clock: [^\n]+\nGenerating list of files hashes"));
  const std::string tail = r.out.substr(r.out.find("\nGenerating list of files hashes...\n"));
  ASSERT_TRUE(std::regex_match(
      tail, summary,
      std::regex("\nGenerating list of files hashes\\.\\.\\.\n"
                 "Saving details about acquisition and device\\.\\.\\.\n"
                 "(Module [a-z_]+: OK, \\d+\\.\\d{3} s, \\d+ files?, \\d+ bytes\n)+"
                 "Modules: \\d+ run, 0 FAILED, \\d+\\.\\d{3} s, (\\d+) files, \\d+ bytes\n"
                 "Report: " +
                 uuid +
                 "/report\\.html\n"
                 "Acquisition completed\\.\nPress Enter to finish \\.\\.\\.\n")))
      << tail;
  EXPECT_EQ(std::stoul(summary[2]), kPixelFiles.size() - kPixelRunRecords + kPixelCopies.size());
  EXPECT_THAT(r.out, HasSubstr("\nLeaving out /data/local/tmp/collector: the collector this tool "
                               "pushed (SHA-256 "));
  ASSERT_TRUE(std::regex_search(
      tail, summary, std::regex("\nModule getprop: OK, \\d+\\.\\d{3} s, 1 file, (\\d+) bytes\n")));
  EXPECT_EQ(std::stoul(summary[1]), fs::file_size(folder / "getprop.txt"));

  std::string info = ReadFile(folder / "acquisition.json");
  // The completion time is the end of the modules, stamped before the file was written.
  EXPECT_TRUE(std::regex_match(
      info, AcquisitionJson(uuid, "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{0,8}[1-9])?Z",
                            CollectorJson(kSimAdb), false)))
      << info;

  // One row per file but the manifest and acquisition.json, in name order, each verifying.
  std::vector<std::string> rows = Lines(ReadFile(folder / "hashes.csv"));
  std::set<std::string> files = Union(kPixelFiles, kPixelCopies);
  std::vector<std::string> want_names(files.begin(), files.end());
  std::erase(want_names, "acquisition.json");
  std::erase(want_names, "hashes.csv");
  ASSERT_EQ(rows.size(), want_names.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    const std::string& name = want_names[i];
    ASSERT_EQ(rows[i].substr(0, rows[i].find(',')), uuid + "/" + name);
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    if (name != "command.log") {  // the log goes on growing after its row
      EXPECT_EQ(rows[i].substr(rows[i].find(',') + 1), Sha256Hex(ReadFile(folder / name)));
    }
  }

  // The full DEBUG trace is in the folder's log, up to the last step of the run.
  // It starts with the run, before the folder existed: adb start-up and
  // device selection (the first child records below).
  std::string log = ReadFile(folder / "command.log");
  EXPECT_THAT(Lines(log).front(), EndsWith("[DEBUG] Starting tarnwick"));
  EXPECT_THAT(log, HasSubstr("[INFO] Collecting logcat...\n"));
  // The phone's clean-up, the summary and the verdict are in it too.
  EXPECT_THAT(log, HasSubstr("[INFO] Module getprop: OK, "));
  EXPECT_THAT(Lines(log).back(), EndsWith("[INFO] Acquisition completed."));

  // The phone is cleaned up and the server stopped at the end.
  auto calls = run.AdbCalls();
  // Each adb child left one record, in the order they ran.
  std::vector<std::string> records;
  for (const std::string& line : Lines(log)) {
    if (line.find(" [DEBUG] adb child \"" + kSimAdb + "\" ") != std::string::npos) {
      records.push_back(line);
    }
  }
  ASSERT_EQ(records.size(), calls.size());
  // The run started the server itself (none ran before it) and, with no
  // other phone attached, stops it again.
  EXPECT_THAT(records.front(), HasSubstr("\"devices\": exit status 0, "));
  EXPECT_THAT(records.back(), HasSubstr("\"kill-server\": exit status 0, "));
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3].argv,
            (std::vector<std::string>{"shell", "rm", "'/data/local/tmp/collector'"}));
  EXPECT_EQ(calls[calls.size() - 2].argv, std::vector<std::string>{"devices"});
  EXPECT_EQ(calls.back().argv, std::vector<std::string>{"kill-server"});
}

TEST(AcquisitionRunTest, StreamingModeLeavesOnlyTheEncryptedArchive) {
  const SharedRun run(whole_runs::PixelStreaming());
  const RunResult& r = run.result();
  const std::string identity = run.identity();
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Using encrypted streaming mode - data will be written directly "
                               "to encrypted archive\n"));
  EXPECT_THAT(r.out, HasSubstr("\nFinalizing encrypted acquisition...\n"));
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nModule getprop: OK, \\d+\\.\\d{3} s, 1 entry, [1-9]\\d* bytes\n")))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Generating list of files hashes")));
  EXPECT_TRUE(fs::is_empty(run.work_dir()));  // the folder New created is gone

  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(run.program_dir())) {
    if (e.path().string().ends_with(".zip.age")) archives.push_back(e.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  std::string uuid = archives[0].filename().string();
  uuid.resize(uuid.size() - std::string(".zip.age").size());
  const TempDir dir;
  const std::string zip = dir / "out.zip";
  ASSERT_EQ(testing_support::AgeDecrypt(identity, archives[0].string(), zip), "");
  std::vector<std::string> names = testing_support::ZipNames(zip);
  std::set<std::string> want = Union(kPixelFiles, kPixelEntries);
  want.erase("hashes.csv");
  want.insert("entries.sha256");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
  // run.json comes last, after everything that could change how the run ends.
  EXPECT_EQ(names[names.size() - 4], "entries.sha256");
  EXPECT_EQ(names[names.size() - 3], "acquisition.json");
  EXPECT_EQ(names[names.size() - 2], "command.log");
  EXPECT_EQ(names.back(), "run.json");

  testing_support::RunResult unzip =
      testing_support::RunBinary("/usr/bin/unzip", {"-p", zip, "acquisition.json"});
  EXPECT_TRUE(std::regex_match(
      unzip.out,
      AcquisitionJson(uuid, "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{0,8}[1-9])?Z",
                      CollectorJson(kSimAdb), true)))
      << unzip.out;
  testing_support::RunResult log =
      testing_support::RunBinary("/usr/bin/unzip", {"-p", zip, "command.log"});
  EXPECT_THAT(log.out, HasSubstr("[INFO] Finalizing encrypted acquisition...\n"));
  EXPECT_THAT(log.out, HasSubstr(" [INFO] Phone clock: "));
  EXPECT_THAT(log.out,
              HasSubstr("[DEBUG] adb child \"" + kSimAdb + "\" \"kill-server\": exit status 0"));
  EXPECT_THAT(Lines(log.out).back(), HasSubstr(" [INFO] Acquisition completed."));
  EXPECT_THAT(log.out, HasSubstr("[INFO] Collecting logcat...\n"));
}

// With -o the archive and its sidecar go into the folder, made when missing;
// what the folder held stays, and the run's working folder inside it goes.
TEST(AcquisitionRunTest, StreamingModePutsTheArchiveIntoTheOutputFolder) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "existing folder" : "missing folder");
    SimulatedRun run;
    const std::string identity = run.WriteKey();
    const fs::path folder = run.work_dir() / "case-9";
    if (existed) {
      fs::create_directories(folder);
      testing_support::WriteFile(folder / "notes.txt", "kept");
    }
    RunResult r = run.Run({"-o", "case-9", "-m", "getprop"});
    ASSERT_EQ(r.exit_status, 0) << r.out;
    std::smatch started;
    ASSERT_TRUE(std::regex_search(
        r.out, started,
        std::regex(R"(\nStarted new acquisition in case-9/([-0-9a-f]{36})\.zip\.age\n)")))
        << r.out;
    const std::string archive = started[1].str() + ".zip.age";
    // The report is named where the archive really is.
    EXPECT_THAT(r.out, HasSubstr("\nReport: report.html in case-9/" + archive + "\n"));
    std::set<std::string> want = {archive, archive + ".sha256"};
    if (existed) want.insert("notes.txt");
    EXPECT_EQ(Names(folder), want);
    if (existed) {
      EXPECT_EQ(ReadFile(folder / "notes.txt"), "kept");
    }
    EXPECT_FALSE(fs::exists(run.program_dir() / archive));
    EXPECT_THAT(ReadFile(folder / (archive + ".sha256")), EndsWith("  " + archive + "\n"));
    std::string zip = run.path("out.zip").string();
    ASSERT_EQ(testing_support::AgeDecrypt(identity, (folder / archive).string(), zip), "");
    std::vector<std::string> names = testing_support::ZipNames(zip);
    EXPECT_NE(std::find(names.begin(), names.end(), "getprop.txt"), names.end());
  }
}

TEST(AcquisitionRunTest, AnInvalidKeyMeansNormalModeAndAFailedSecureStorage) {
  SimulatedRun run;
  testing_support::WriteFile(run.program_dir() / "key.txt", "age1notakey\n");
  RunResult r = run.Run({"-m", "getprop"});
  EXPECT_EQ(r.exit_status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Found age public key, using encrypted streaming mode.\n"
                               "WARNING: key.txt holds no usable age public key (failed to parse "
                               "public key \"age1notakey\": "));
  EXPECT_THAT(r.out, HasSubstr("You provided an age public key, storing the acquisition "
                               "securely.\n"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: Something failed while encrypting the acquisition: "
                               "failed to parse public key \"age1notakey\": "));
  EXPECT_THAT(r.out, HasSubstr("\nWARNING: The secure storage of the acquisition folder failed! "
                               "The data is unencrypted!\n"));
  fs::path folder = run.AcquisitionFolder();
  EXPECT_EQ(Names(folder), (std::set<std::string>{"acquisition.json", "command.log", "getprop.txt",
                                                  "hashes.csv", "case.json", "device.json",
                                                  "findings.json", "report.html", "run.json"}));
  // The key is parsed before anything is written: no clear zip beside the program.
  EXPECT_FALSE(fs::exists(run.program_dir() / (folder.filename().string() + ".zip")));
}

TEST(AcquisitionRunTest, ASecretKeyInKeyTxtIsNeverShownOrStored) {
  SimulatedRun run;
  std::string identity = run.WriteKey();
  std::string secret;
  for (const std::string& line : Lines(ReadFile(identity))) {
    if (line.starts_with("AGE-SECRET-KEY-1")) secret = line;
  }
  ASSERT_FALSE(secret.empty());
  testing_support::WriteFile(run.program_dir() / "key.txt", secret + "\n");
  RunResult r = run.Run({"-v", "-m", "selinux"});
  EXPECT_EQ(r.exit_status, 3) << r.out;  // secure storage failed
  EXPECT_THAT(r.out, HasSubstr("failed to parse public key \"AGE-SECRET-KEY-1[redacted]\""));
  const std::string tail = secret.substr(std::string("AGE-SECRET-KEY-1").size());
  EXPECT_THAT(r.out, Not(HasSubstr(tail)));
  EXPECT_THAT(ReadFile(run.AcquisitionFolder() / "command.log"), Not(HasSubstr(tail)));
}

// The exit status tells whether everything worked, and the summary says what did not.
TEST(AcquisitionRunTest, ExitStatusTable) {
  struct Case {
    const char* name;
    const char* profile;
    std::vector<std::string> args;
    int status;
    std::string out;  // a line the console shows
    std::string err;  // standard error, exactly
  };
  const Case cases[] = {
      {"every module works",
       "pixel.json",
       {"-m", "getprop"},
       0,
       "\nModules: 1 run, 0 FAILED, ",
       ""},
      {"a module fails",
       "failing-settings.json",
       {"-m", "settings"},
       3,
       "\nModule settings: FAILED, ",
       ""},
      {"a module name in other letter case",
       "pixel.json",
       {"-module", "GetProp"},
       2,
       "",
       "unknown module \"GetProp\" (-list shows the names)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run(c.profile);
    RunResult r = run.Run(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.out;
    EXPECT_EQ(r.err, c.err);
    if (c.status == 2) {
      EXPECT_TRUE(run.AdbCalls().empty());  // adb never started
      EXPECT_TRUE(fs::is_empty(run.work_dir()));
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out));
      EXPECT_THAT(r.out, EndsWith("\nAcquisition completed.\nPress Enter to finish ...\n"));
    }
  }
}

TEST(AcquisitionRunTest, AnExistingOutputFolderIsReusedWithItsContent) {
  SimulatedRun run;
  fs::create_directories(run.work_dir() / "case-17");
  testing_support::WriteFile(run.work_dir() / "case-17" / "notes.txt", "seized 09:40\n");
  RunResult r = run.Run({"-o=case-17", "-m", "selinux"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nStarted new acquisition in case-17\n"));
  fs::path folder = run.work_dir() / "case-17";
  EXPECT_EQ(ReadFile(folder / "notes.txt"), "seized 09:40\n");
  EXPECT_EQ(ReadFile(folder / "selinux.txt"), "Enforcing");
  // The user's file is no part of the acquisition: not listed, not made read-only.
  EXPECT_THAT(ReadFile(folder / "hashes.csv"), Not(HasSubstr("notes.txt")));
  EXPECT_THAT(ReadFile(folder / "hashes.csv"), HasSubstr("case-17/selinux.txt,"));
  EXPECT_NE(fs::status(folder / "notes.txt").permissions() & fs::perms::owner_write,
            fs::perms::none);
  EXPECT_THAT(ReadFile(folder / "acquisition.json"), HasSubstr("\"storage_path\": \"case-17\""));
}

TEST(AcquisitionRunTest, AnOutputThatCannotBeTheFolderIsFatal) {
  struct Case {
    const char* name;
    std::string output;
    std::string fatal;
  };
  const Case cases[] = {
      {"existing file", "taken",
       "FATAL: Impossible to initialise the acquisition: path exist and is not a folder\n"},
      {"missing parent", "no/such",
       "FATAL: Impossible to initialise the acquisition: failed to create acquisition folder: "
       "mkdir no/such: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run;
    testing_support::WriteFile(run.work_dir() / "taken", "x");
    RunResult r = run.Run({"-output", c.output});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out, EndsWith(c.fatal));
  }
}

TEST(AcquisitionRunTest, AManifestThatCannotBeWrittenFailsTheRunButItStillFinishes) {
  SimulatedRun run;
  fs::create_directories(run.work_dir() / "out" / "hashes.csv");  // a folder in the way
  RunResult r = run.Run({"-o", "out", "-m", "getprop"});
  EXPECT_EQ(r.exit_status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nERROR: Failed to generate list of file hashes: "));
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to update the digest of command.log")));
  EXPECT_THAT(r.out, EndsWith("Acquisition completed.\nPress Enter to finish ...\n"));
  EXPECT_TRUE(fs::exists(run.work_dir() / "out" / "acquisition.json"));
  EXPECT_EQ(run.AdbCalls().back().argv, std::vector<std::string>{"kill-server"});
}

TEST(AcquisitionRunTest, CommandCaptureFailuresAreReportedAndTheRunGoesOn) {
  {
    SimulatedRun run("failing-settings.json");
    RunResult r = run.Run({"-o", "out"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_THAT(
        r.out,
        HasSubstr("\nERROR: failed to run module settings: failed to run `cmd "
                  "settings secure`: exit status 255: cmd: Failure calling service settings: "
                  "Failed transaction (2147483646)\n"));
    fs::path folder = run.work_dir() / "out";
    EXPECT_TRUE(fs::exists(folder / "settings_system.txt"));
    EXPECT_FALSE(fs::exists(folder / "settings_secure.txt"));
    EXPECT_FALSE(fs::exists(folder / "settings_global.txt"));
    EXPECT_TRUE(fs::exists(folder / "logcat.txt"));  // later modules still ran
  }
  {
    SimulatedRun run("old-logcat.json");
    RunResult r = run.Run({"-o", "out", "-m", "logcat"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
    fs::path folder = run.work_dir() / "out";
    EXPECT_TRUE(fs::exists(folder / "logcat.txt"));
    EXPECT_FALSE(fs::exists(folder / "logcat_old.txt"));
    EXPECT_THAT(ReadFile(folder / "command.log"),
                HasSubstr("[DEBUG] failed to run `adb shell logcat -L`: exit status "));
  }
}

TEST(AcquisitionRunTest, APhoneWithoutACollectorGetsThePsText) {
  SimulatedRun run("riscv64.json");
  RunResult r = run.Run({"-v", "-o", "out", "-m", "processes"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("DEBUG: failed to upload collector: unsupported architecture for "
                               "collector: riscv64\n"));
  fs::path folder = run.work_dir() / "out";
  EXPECT_TRUE(fs::exists(folder / "processes.txt"));
  EXPECT_FALSE(fs::exists(folder / "processes.json"));
  EXPECT_THAT(ReadFile(folder / "acquisition.json"), HasSubstr("\n \"collector\": null,\n"));
}

TEST(AcquisitionRunTest, ACollectorListingThatDoesNotDecodeFallsBackToThePsText) {
  SimulatedRun run("broken-ps-listing.json");
  RunResult r = run.Run({"-o", "out", "-m", "processes"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  const std::string logged =
      "Impossible to decode the collector's process list, storing `ps -A` instead: invalid "
      "process listing: entry 1: bad value for \"uid\"\n";
  EXPECT_THAT(r.out, HasSubstr(logged));
  EXPECT_THAT(r.out, Not(HasSubstr("failed to run module processes")));
  fs::path folder = run.work_dir() / "out";
  EXPECT_FALSE(fs::exists(folder / "processes.json"));
  const std::string text = ReadFile(folder / "processes.txt");
  EXPECT_THAT(text, testing::StartsWith("USER            PID   PPID"));
  EXPECT_THAT(text, HasSubstr(" org.fenwick.notes"));
  EXPECT_THAT(ReadFile(folder / "command.log"), HasSubstr("[ERROR] " + logged));
}

TEST(AcquisitionRunTest, OddPhoneBytesAreStoredAsReceived) {
  SimulatedRun run("odd-bytes.json");
  testing_support::RunOptions answers;
  answers.stdin_text = whole_runs::kAnswers;
  RunResult r = run.Run({"-o", "out"}, answers);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  std::string props = ReadFile(run.work_dir() / "out" / "getprop.txt");
  EXPECT_NE(props.find(std::string("Fenwick\0 8\r", 11)), std::string::npos);
  EXPECT_EQ(ReadFile(run.work_dir() / "out" / "services.txt"),
            std::string("Found 1 services:\r\n0\twin\xff"
                        "dow: [\0]",
                        33));
  EXPECT_EQ(ReadFile(run.work_dir() / "out" / "selinux.txt"), "Enforcing");
}

TEST(AcquisitionRunTest, PhoneTextNeverReachesTheTerminalRaw) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "default");
    SimulatedRun run("hostile-text.json");
    std::vector<std::string> args{"-o", "out", "-m", "selinux"};
    if (verbose) args.push_back("-v");
    RunResult r = run.Run(args);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;  // no colours: not a terminal
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    if (verbose) {
      EXPECT_THAT(r.out, HasSubstr("\nDEBUG: Found new device: \\x1b]0;owned\\x07HX1\\x1b[2J\n"));
    }
    std::string log = ReadFile(run.work_dir() / "out" / "command.log");
    EXPECT_THAT(log, HasSubstr("[DEBUG] Found new device: \\x1b]0;owned\\x07HX1\\x1b[2J\n"));
    EXPECT_THAT(log, HasSubstr("[DEBUG] Found sdcard at /sdcard\\x1b[31m\\x08/\n"));
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
  }
}

// The phone's clock is read when the acquisition starts and again at its end.
TEST(AcquisitionRunTest, PhoneClockIsLoggedAtTheStartAndTheEnd) {
  struct Case {
    const char* profile;
    std::string pattern;  // one console line; a clock line captures its offset and uncertainty
    int count;
    double offset;  // the phone clock's true offset
  };
  const std::string host = R"(\(host \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z, )";
  const std::string figures = R"(offset ([+-]\d+\.\d{3}) s, uncertainty (\d+\.\d{3}) s\))";
  const Case cases[] = {
      {"pixel.json", R"(Phone clock: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z )" + host + figures, 2,
       0},
      {"skewed-clock.json", R"(Phone clock: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )" + host + figures, 2,
       3600},
      {"no-date.json",
       "Could not read the phone's clock: exit status 127: /system/bin/sh: date: inaccessible or "
       "not found",
       2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const SharedRun run(whole_runs::SelinuxOnly(c.profile));
    const RunResult& r = run.result();
    EXPECT_EQ(r.exit_status, 0) << r.out;
    int seen = 0;
    for (const std::string& line : Lines(r.out)) {
      std::smatch match;
      if (!std::regex_match(line, match, std::regex(c.pattern))) continue;
      ++seen;
      // However long the phone took to answer, the true offset lies within
      // the uncertainty (one rounding of each figure allowed).
      if (match.size() == 3) {
        EXPECT_LE(std::abs(std::stod(match[1]) - c.offset), std::stod(match[2]) + 0.002) << line;
      }
    }
    EXPECT_EQ(seen, c.count) << r.out;
    std::string log = ReadFile(run.work_dir() / "out" / "command.log");
    EXPECT_THAT(log, HasSubstr("\"shell\" \"date\" \"+%s.%N\""));
  }
}

}  // namespace
