// What the run's store promises in both modes, end to end: streaming mode
// leaves nothing in the -o folder, and a streamed copy is an entry only from
// its first byte on, a cut one named incomplete.
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/run_binary.h"
#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;
using testing_support::RunBinary;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SimulatedRun;

RunOptions Answer(const std::string& lines) {
  RunOptions options;
  options.stdin_text = lines;
  return options;
}

// The run's archive, decrypted into out.zip; returns the zip's path.
std::string DecryptedArchive(SimulatedRun& run, const std::string& identity) {
  fs::path archive;
  for (const auto& e : fs::directory_iterator(run.program_dir())) {
    if (e.path().string().ends_with(".zip.age")) archive = e.path();
  }
  std::string zip = run.path("out.zip").string();
  EXPECT_EQ(testing_support::AgeDecrypt(identity, archive.string(), zip), "");
  return zip;
}

std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    names.insert(it->path().lexically_relative(folder).string());
  }
  return names;
}

TEST(StoreRunTest, StreamingModeMakesNoFoldersInTheOutputFolder) {
  SimulatedRun run("packages.json");
  std::string identity = run.WriteKey();
  // A reused folder with links planted at every name a copying module's
  // folder would have: none is needed, none is followed.
  const fs::path reused = run.work_dir() / "case";
  const fs::path elsewhere = run.path("elsewhere");
  fs::create_directories(reused);
  fs::create_directories(elsewhere);
  for (const char* name : {"apks", "logs", "tmp", "intrusion_logs"}) {
    fs::create_directory_symlink(elsewhere, reused / name);
  }
  const std::pair<const char*, const char*> modules[] = {
      {"packages", "All\n"}, {"logs", ""}, {"temp", ""}, {"intrusion_logs", "Yes\n"}};
  for (const auto& [module, answers] : modules) {
    SCOPED_TRACE(module);
    RunResult r = run.Run({"-o", "case", "-m", module}, Answer(answers));
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("ERROR: failed to initialize storage")));
    EXPECT_THAT(r.out,
                ContainsRegex("\nStarted new acquisition in case/[-0-9a-f]{36}\\.zip\\.age\n"));
  }
  // The archives and their sidecars went into the folder; the run's working
  // folders inside it are gone again.
  std::set<std::string> links;
  size_t archives = 0, sidecars = 0;
  for (const std::string& name : Tree(reused)) {
    if (name.ends_with(".zip.age")) {
      ++archives;
    } else if (name.ends_with(".zip.age.sha256")) {
      ++sidecars;
    } else {
      links.insert(name);
    }
  }
  EXPECT_EQ(links, (std::set<std::string>{"apks", "logs", "tmp", "intrusion_logs"}));
  EXPECT_EQ(archives, std::size(modules));
  EXPECT_EQ(sidecars, std::size(modules));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(StoreRunTest, StreamedApksOnAPhoneThatLosesFilesAndCable) {
  SimulatedRun run("packages-cut.json");
  std::string identity = run.WriteKey();
  RunResult r = run.Run({"-m", "packages"}, Answer("All\n"));
  // The phone went offline during the copy: the module failed, the run
  // finished the archive.
  EXPECT_EQ(r.exit_status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module packages: the phone was lost: "));
  // The APK the phone no longer had: no entry, and an ERROR line.
  EXPECT_THAT(r.out, HasSubstr("\nFailed to copy APK "
                               "/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk: "));
  // The cut one: its entry holds the 3 MiB that came, named incomplete.
  EXPECT_THAT(r.out, HasSubstr("\n\"apks/com.android.deskclock.apk\" was being written when its "
                               "copy failed and is incomplete\n"));
  const std::string zip = DecryptedArchive(run, identity);
  const std::vector<std::string> names = testing_support::ZipNames(zip);
  EXPECT_THAT(names, testing::Contains("apks/com.android.deskclock.apk"));
  EXPECT_THAT(names, Not(testing::Contains("apks/org.fenwick.gone_org.fenwick.gone-eA.apk")));
  EXPECT_EQ(RunBinary("/usr/bin/unzip", {"-p", zip, "apks/com.android.deskclock.apk"}).out.size(),
            3145728u);
  const std::string json = RunBinary("/usr/bin/unzip", {"-p", zip, "packages.json"}).out;
  EXPECT_THAT(json, HasSubstr("(the copy apks/com.android.deskclock.apk is incomplete)"));
  // Every APK after the cut failed at once, without an entry of its own.
  for (const std::string& name : names) {
    EXPECT_THAT(name,
                testing::AnyOf("packages.json", "users.txt", "entries.sha256", "acquisition.json",
                               "command.log", testing::StartsWith("apks/org.fenwick.signed"),
                               "apks/com.android.deskclock.apk", "case.json", "device.json",
                               "findings.json", "report.html", "run.json"));
  }
}

}  // namespace
