// The run's own record, run.json, against whole runs on the phone
// simulator: what it says matches the console and the exit status, cut
// artefacts are named in it and nowhere listed as whole, and the archive is
// closed whole even when a second signal cuts the finishing short.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "adb/carried_collector.h"
#include "driver/whole_runs.h"
#include "support/digest/sha256.h"
#include "testing/run_binary.h"
#include "testing/shared_run.h"
#include "testing/simulated_run.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SharedRun;
using testing_support::SimulatedRun;
using testing_support::TempDir;

// Answers for the menus of a whole run; standard input stays open for a run
// that must not prompt at its end.
RunOptions Answers(bool keep_stdin_open = false) {
  RunOptions options;
  options.stdin_text = "Only SMS\nNo\nDo not download any\n";
  options.keep_stdin_open = keep_stdin_open;
  return options;
}

// The archive decrypted and unpacked into <dir>/unpacked; returns that folder.
fs::path Unpack(const fs::path& archive, const std::string& identity, const fs::path& dir) {
  const std::string zip = (dir / "out.zip").string();
  EXPECT_EQ(testing_support::AgeDecrypt(identity, archive.string(), zip), "");
  EXPECT_EQ(RunBinary("/usr/bin/unzip", {"-tq", zip}).exit_status, 0);
  const fs::path unpacked = dir / "unpacked";
  fs::create_directories(unpacked);
  EXPECT_EQ(RunBinary("/usr/bin/unzip", {"-qo", zip, "-d", unpacked.string()}).exit_status, 0);
  return unpacked;
}

// A parsed run.json, kept with its parser.
struct Record {
  simdjson::dom::parser parser;
  simdjson::padded_string text;
  simdjson::dom::element doc;
  explicit Record(const fs::path& path) : text(ReadFile(path)) {
    EXPECT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << path;
  }
  std::string Text(std::string_view pointer) {
    std::string_view value;
    EXPECT_EQ(doc.at_pointer(pointer).get_string().get(value), simdjson::SUCCESS) << pointer;
    return std::string(value);
  }
  int64_t Int(std::string_view pointer) {
    int64_t value = -1;
    EXPECT_EQ(doc.at_pointer(pointer).get_int64().get(value), simdjson::SUCCESS) << pointer;
    return value;
  }
  bool Bool(std::string_view pointer) {
    bool value = false;
    EXPECT_EQ(doc.at_pointer(pointer).get_bool().get(value), simdjson::SUCCESS) << pointer;
    return value;
  }
  bool Null(std::string_view pointer) { return doc.at_pointer(pointer).is_null(); }
  // Each module's name and status, in run order.
  std::vector<std::string> Modules() {
    std::vector<std::string> out;
    for (simdjson::dom::element m : doc["modules"].get_array()) {
      out.push_back(std::string(m["name"].get_string().value()) + " " +
                    std::string(m["status"].get_string().value()));
    }
    return out;
  }
  std::set<std::string> CutNames() {
    std::set<std::string> out;
    for (simdjson::dom::element c : doc["cut_artefacts"].get_array()) {
      out.insert(std::string(c["name"].get_string().value()));
    }
    return out;
  }
};

// The names listed in a manifest, relative to the acquisition.
std::set<std::string> ListedInHashes(const fs::path& folder) {
  std::set<std::string> names;
  const std::string prefix = folder.filename().string() + "/";
  for (const std::string& row : Lines(ReadFile(folder / "hashes.csv"))) {
    names.insert(row.substr(prefix.size(), row.find(',') - prefix.size()));
  }
  return names;
}
std::set<std::string> ListedInSums(const fs::path& unpacked) {
  std::set<std::string> names;
  for (const std::string& line : Lines(ReadFile(unpacked / "entries.sha256"))) {
    names.insert(line.substr(66));
  }
  return names;
}

int CheckSums(const fs::path& unpacked) {
  RunOptions in_folder;
  in_folder.cwd = unpacked.string();
  return RunBinary("/usr/bin/sha256sum", {"-c", "--quiet", "entries.sha256"}, in_folder)
      .exit_status;
}

TEST(RunRecordTest, ANormalRunRecordsItsModulesCollectorAnswersAndStatus) {
  const SharedRun run(whole_runs::PixelNormal());
  const RunResult& r = run.result();
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const fs::path folder = run.AcquisitionFolder();
  EXPECT_TRUE(ListedInHashes(folder).contains("run.json"));
  Record record(folder / "run.json");
  EXPECT_EQ(record.Text("/uuid"), folder.filename().string());
  EXPECT_EQ(record.Text("/mode"), "normal");
  EXPECT_EQ(record.Int("/exit_status"), 0);
  EXPECT_FALSE(record.Bool("/interrupted"));
  EXPECT_TRUE(record.Null("/signal"));
  EXPECT_TRUE(record.Null("/phone_lost"));
  EXPECT_TRUE(record.Bool("/adb_server_stopped"));
  const std::vector<std::string> modules = record.Modules();
  ASSERT_EQ(modules.size(), 17u);
  for (const std::string& m : modules) EXPECT_THAT(m, testing::EndsWith(" OK"));
  EXPECT_TRUE(record.CutNames().empty());
  // The menu answers, as the log has them too.
  EXPECT_EQ(record.Text("/menu_answers/0/label"), "Backup");
  EXPECT_EQ(record.Text("/menu_answers/0/answer"), "Only SMS");
  EXPECT_EQ(record.Text("/menu_answers/2/answer"), "Do not download any");
  const std::string log = ReadFile(folder / "command.log");
  EXPECT_THAT(log, HasSubstr(" [INFO] Backup: Only SMS\n"));
  EXPECT_THAT(log, HasSubstr(" [INFO] Intrusion Logs: No\n"));
  // The collector pushed is the carried build, and the phone held exactly
  // it: the temp module left it out by the phone's own digest.
  EXPECT_EQ(record.Text("/collector/remote_path"), "/data/local/tmp/collector");
  EXPECT_EQ(record.Text("/collector/build"), "collector_arm64");
  const auto carried = tarnwick::adb::CarriedCollector("collector_arm64");
  ASSERT_TRUE(carried);
  EXPECT_EQ(record.Int("/collector/size"), static_cast<int64_t>(carried->size()));
  support::digest::Sha256 sha;
  sha.Update(std::string_view(reinterpret_cast<const char*>(carried->data()), carried->size()));
  EXPECT_EQ(record.Text("/collector/sha256"), sha.HexDigest().value_or("?"));
  EXPECT_THAT(r.out, HasSubstr("\nLeaving out /data/local/tmp/collector: the collector this tool "
                               "pushed (SHA-256 " +
                               record.Text("/collector/sha256") + ")\n"));
  EXPECT_FALSE(fs::exists(folder / "tmp" / "collector"));
  // Both clock readings, reliable on a phone that answers at once.
  EXPECT_TRUE(record.Bool("/phone_clock/start/reliable"));
  EXPECT_TRUE(record.Bool("/phone_clock/end/reliable"));
  EXPECT_LT(std::abs(record.Int("/phone_clock/end/offset_ms")), 2000);
  EXPECT_TRUE(std::regex_match(record.Text("/ended"), std::regex(R"(\d{4}-.*Z)")));
}

TEST(RunRecordTest, AFailedModuleIsRecordedWithItsReasonAndTheStatus) {
  SimulatedRun run("failing-settings.json");
  RunResult r = run.Run({"-o", "out", "-m", "settings"});
  ASSERT_EQ(r.exit_status, 3) << r.out;
  Record record(run.work_dir() / "out" / "run.json");
  EXPECT_EQ(record.Modules(), std::vector<std::string>{"settings FAILED"});
  EXPECT_THAT(record.Text("/modules/0/reason"), HasSubstr("Failed transaction"));
  EXPECT_EQ(record.Int("/exit_status"), 3);
  EXPECT_EQ(record.Text("/options/module"), "settings");
  EXPECT_EQ(record.Text("/options/output"), "out");
}

TEST(RunRecordTest, ALostPhoneIsRecordedWithTheModulesItFailed) {
  const SharedRun run(whole_runs::LostPhone());
  const RunResult& r = run.result();
  ASSERT_EQ(r.exit_status, 3) << r.out;
  const TempDir dir;
  const fs::path unpacked = Unpack(run.Archive(), run.identity(), dir.path());
  EXPECT_EQ(CheckSums(unpacked), 0);
  Record record(unpacked / "run.json");
  EXPECT_EQ(record.Text("/mode"), "streaming");
  EXPECT_THAT(record.Text("/phone_lost"), HasSubstr("no devices/emulators found"));
  EXPECT_EQ(record.Int("/exit_status"), 3);
  EXPECT_FALSE(record.Bool("/interrupted"));
  const std::vector<std::string> modules = record.Modules();
  EXPECT_THAT(modules, testing::Contains("getprop OK"));
  EXPECT_THAT(modules, testing::Contains("dumpsys FAILED"));
  EXPECT_THAT(modules, testing::Contains("files FAILED"));
  EXPECT_THAT(Lines(ReadFile(unpacked / "command.log")).back(),
              HasSubstr("[INFO] Acquisition completed."));
}

// An interrupt during the bugreport's copy: the cut entry is named in
// run.json and a WARNING, has no line in entries.sha256, and both
// sha256sum -c and -verify pass, the latter naming it CUT.
TEST(RunRecordTest, AnInterruptedRunNamesItsCutEntryAndStillVerifies) {
  const SharedRun run(whole_runs::InterruptedDuringTheBugreport(SIGINT));
  const RunResult& r = run.result();
  const std::string identity = run.identity();
  ASSERT_EQ(r.exit_status, 130) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nfinishing, please wait (Ctrl+C again to stop at once)\n"));
  EXPECT_THAT(r.out, HasSubstr("\nAcquisition finished after an interruption.\n"));
  const TempDir dir;
  const fs::path unpacked = Unpack(run.Archive(), identity, dir.path());
  EXPECT_TRUE(fs::exists(unpacked / "bugreport.zip"));
  EXPECT_FALSE(ListedInSums(unpacked).contains("bugreport.zip"));
  EXPECT_EQ(CheckSums(unpacked), 0);
  Record record(unpacked / "run.json");
  EXPECT_EQ(record.CutNames(), std::set<std::string>{"bugreport.zip"});
  EXPECT_EQ(record.Int("/cut_artefacts/0/bytes"),
            static_cast<int64_t>(fs::file_size(unpacked / "bugreport.zip")));
  EXPECT_TRUE(record.Bool("/interrupted"));
  EXPECT_EQ(record.Text("/signal"), "SIGINT");
  EXPECT_EQ(record.Int("/exit_status"), 130);
  EXPECT_EQ(record.Text("/modules/16/status"), "NOT RUN");
  // The log holds the phone's clean-up and the verdict.
  const std::string log = ReadFile(unpacked / "command.log");
  EXPECT_THAT(log, HasSubstr("\"shell\" \"rm\" \"'/data/local/tmp/collector'\": exit status 0"));
  // The report the phone made is removed while finishing, as the cut copy could not.
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(Acquisition interrupted, finishing[^]*"shell" "rm" "'/bugreports/[^']+\.zip'": exit status 0)")))
      << log;
  EXPECT_TRUE(record.Bool("/adb_server_stopped"));
  EXPECT_EQ(record.doc["left_on_phone"].get_array().size(), 0u);
  EXPECT_THAT(Lines(log).back(), HasSubstr("[INFO] Acquisition finished after an interruption."));

  SimulatedRun verifier;
  RunResult verified = verifier.Run({"-verify", run.Archive().string(), "-identity", identity});
  EXPECT_EQ(verified.exit_status, 0) << verified.out;
  EXPECT_THAT(verified.out, HasSubstr("CUT bugreport.zip: cut short ("));
}

// In a folder, a copy cut at its limit is left out of hashes.csv and named in
// run.json; -verify passes on it, and still fails once a listed file changed.
TEST(RunRecordTest, ACutCopyInAFolderIsUnlistedAndVerificationStillCatchesChanges) {
  SimulatedRun run("endless-reads.json");
  RunOptions options;
  options.env = {{"TARNWICK_TEST_READ_LIMIT_MS", "2000"},
                 {"TARNWICK_TEST_READ_LIMIT_BYTES", "1048576"}};
  RunResult r = run.Run({"-o", "out", "-m", "logs"}, options);
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const fs::path folder = run.work_dir() / "out";
  Record record(folder / "run.json");
  const std::set<std::string> cut = record.CutNames();
  EXPECT_TRUE(cut.contains("logs/proc/kmsg")) << ReadFile(folder / "run.json");
  const std::set<std::string> listed = ListedInHashes(folder);
  for (const std::string& name : cut) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_FALSE(listed.contains(name)) << name;
    EXPECT_THAT(r.out, HasSubstr("\"" + name + "\" was being written when its copy failed"));
  }
  RunResult verified = run.Run({"-verify", folder.string()});
  EXPECT_EQ(verified.exit_status, 0) << verified.out;
  EXPECT_THAT(verified.out, HasSubstr("CUT logs/proc/kmsg: cut short ("));

  fs::permissions(folder / "run.json", fs::perms::owner_write, fs::perm_options::add);
  testing_support::WriteFile(folder / "run.json", ReadFile(folder / "run.json") + " ");
  RunResult altered = run.Run({"-verify", folder.string()});
  EXPECT_EQ(altered.exit_status, 1) << altered.out;
  EXPECT_THAT(altered.out, HasSubstr("ALTERED run.json"));
}

TEST(RunRecordTest, ClockReadingsWarnOfASkewAndMarkASlowAnswerUnreliable) {
  {
    SCOPED_TRACE("skewed");
    const SharedRun run(whole_runs::SelinuxOnly("skewed-clock.json"));
    const RunResult& r = run.result();
    ASSERT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\nThe phone's clock is \+3600 s off: the phone said )"
                          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ at host time \d{4}-[^ ]+Z\n)")))
        << r.out;
    Record record(run.work_dir() / "out" / "run.json");
    EXPECT_TRUE(record.Bool("/phone_clock/start/reliable"));
    EXPECT_NEAR(record.Int("/phone_clock/start/offset_ms"), 3600000, 2000);
  }
  {
    SCOPED_TRACE("slow");
    const SharedRun run(whole_runs::SelinuxOnly("slow-clock.json"));
    const RunResult& r = run.result();
    ASSERT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\nPhone clock: \S+ \(host \S+, round trip \d+\.\d{3} s: unreliable, )"
                          R"(no offset taken\)\n)")))
        << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("offset +")));
    Record record(run.work_dir() / "out" / "run.json");
    EXPECT_FALSE(record.Bool("/phone_clock/end/reliable"));
    EXPECT_TRUE(record.Null("/phone_clock/end/offset_ms"));
  }
}

// A second signal while an interrupted run finishes skips the phone's
// clean-up that is left (named in a WARNING) but the store still closes
// whole, in both modes, and the run ends with the first signal's status,
// which run.json states.
TEST(RunRecordTest, ASecondSignalWhileFinishingStillClosesTheStore) {
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "archive" : "folder");
    SimulatedRun run("slow-clock.json");
    const std::string identity = streaming ? run.WriteKey() : "";
    RunOptions options = Answers(true);
    options.signals = {{"Collecting device properties...", SIGTERM},
                       {"finishing, please wait (Ctrl+C again to stop at once)", SIGINT}};
    RunResult r = run.Run({}, options);
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_status, 143) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\n\"/data/local/tmp/collector\" is still on the phone: "));
    EXPECT_THAT(r.out, Not(HasSubstr("Press ")));
    fs::path record_path;
    std::string checked;
    const TempDir dir;
    if (streaming) {
      const fs::path unpacked = Unpack(run.Archive(), identity, dir.path());
      EXPECT_EQ(CheckSums(unpacked), 0);
      record_path = unpacked / "run.json";
      checked = run.Archive().string();
    } else {
      record_path = run.AcquisitionFolder() / "run.json";
      checked = run.AcquisitionFolder().string();
    }
    Record record(record_path);
    EXPECT_EQ(record.Text("/signal"), "SIGTERM");
    EXPECT_EQ(record.Int("/exit_status"), r.exit_status);
    EXPECT_EQ(record.Text("/left_on_phone/0/path"), "/data/local/tmp/collector");
    EXPECT_FALSE(record.Bool("/adb_server_stopped"));
    std::vector<std::string> verify = {"-verify", checked};
    if (streaming) verify.insert(verify.end(), {"-identity", identity});
    RunResult verified = run.Run(verify);
    EXPECT_EQ(verified.exit_status, 0) << verified.out;
  }
}

}  // namespace
