// A reused -o folder stays the user's: what was there before is neither
// listed, made read-only nor removed but named in run.json, so the folder
// verifies; an earlier acquisition anywhere below is refused, and no output
// is written through a hard link planted there.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::SimulatedRun;
using testing_support::WriteFile;

bool Writable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

nlink_t Links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The "other_files" of run.json, one "<type> <path>[ <bytes>]" line each, or
// "none" without the key.
std::string OtherFiles(const fs::path& run_json) {
  const simdjson::padded_string text(ReadFile(run_json));
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS) return "unparsed";
  simdjson::dom::array list;
  if (doc["other_files"].get_array().get(list) != simdjson::SUCCESS) return "none";
  std::string out;
  for (simdjson::dom::element row : list) {
    out += std::string(row["type"].get_string().value()) + " " +
           std::string(row["path"].get_string().value());
    if (uint64_t bytes = 0; row["bytes"].get_uint64().get(bytes) == simdjson::SUCCESS) {
      out += " " + std::to_string(bytes);
    }
    out += "\n";
  }
  return out;
}

TEST(ReusedFolderRunTest, OnlyTheRunsOwnFilesAreListedAndProtected) {
  SimulatedRun run;
  const fs::path folder = run.work_dir() / "case";
  fs::create_directories(folder / "notes");
  fs::create_directories(folder / "logs");
  WriteFile(folder / "notes" / "seizure.txt", "seized 09:40\n");
  WriteFile(folder / "logs" / "mine.txt", "the user's log\n");
  WriteFile(folder / "redirected.out", "what the shell was writing\n");
  fs::create_symlink("/etc/passwd", folder / "passwd.lnk");
  RunResult r = run.Run({"-o", "case", "-m", "logs"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  // A folder the run made itself holds only the run's files.
  ASSERT_EQ(run.Run({"-o", "fresh", "-m", "getprop"}).exit_status, 0);
  const std::string manifest = ReadFile(folder / "hashes.csv");
  EXPECT_THAT(manifest, HasSubstr("case/logs/data/anr/traces.txt,"));
  EXPECT_THAT(manifest, HasSubstr("case/command.log,"));
  for (const char* user : {"notes/seizure.txt", "logs/mine.txt", "redirected.out"}) {
    SCOPED_TRACE(user);
    EXPECT_THAT(manifest, Not(HasSubstr(user)));
    EXPECT_TRUE(Writable(folder / user));
  }
  EXPECT_EQ(ReadFile(folder / "notes" / "seizure.txt"), "seized 09:40\n");
  EXPECT_FALSE(Writable(folder / "logs" / "data" / "anr" / "traces.txt"));

  // run.json names what was there before, and what the run made is not in it.
  EXPECT_EQ(OtherFiles(folder / "run.json"),
            "file logs/mine.txt 15\nfolder notes\nfile notes/seizure.txt 13\n"
            "link passwd.lnk\nfile redirected.out 27\n");
  EXPECT_EQ(OtherFiles(run.work_dir() / "fresh" / "run.json"), "none");

  // -verify checks every listed file and names the user's files as not the
  // acquisition's; a file added later is unlisted, and fails.
  RunResult verified = run.Run({"-verify", folder.string()});
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr(" OK, 5 NOT_OURS\n"));
  for (const char* user :
       {"logs/mine.txt", "notes", "notes/seizure.txt", "passwd.lnk", "redirected.out"}) {
    EXPECT_THAT(verified.out,
                HasSubstr(std::string("NOT_OURS ") + user +
                          ": in the folder before the acquisition; not part of it\n"));
  }
  WriteFile(folder / "notes" / "later.txt", "added after the run\n");
  verified = run.Run({"-verify", folder.string()});
  EXPECT_EQ(verified.exit_status, 1) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("UNLISTED notes/later.txt: not in hashes.csv\n"));
  EXPECT_THAT(verified.out, HasSubstr(" OK, 1 UNLISTED, 5 NOT_OURS\n"));
}

TEST(ReusedFolderRunTest, AnEarlierAcquisitionAnywhereBelowIsRefused) {
  for (const char* marker : {"hashes.csv", "acquisition.json", "command.log"}) {
    SCOPED_TRACE(marker);
    SimulatedRun run;
    const fs::path earlier = run.work_dir() / "case" / "2026" / "phone-1";
    fs::create_directories(earlier);
    WriteFile(earlier / marker, "x");
    RunResult r = run.Run({"-o", "case", "-m", "getprop"});
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_THAT(r.out,
                EndsWith("FATAL: Impossible to initialise the acquisition: the acquisition "
                         "folder \"case\" holds an earlier acquisition: \"case/2026/phone-1/" +
                         std::string(marker) + "\"\n"));
    EXPECT_FALSE(fs::exists(run.work_dir() / "case" / "getprop.txt"));
  }
}

// Hard links planted at the names the run writes, pointing at files outside
// the folder: every output is a new file, the victims keep their content
// and their mode.
TEST(ReusedFolderRunTest, NothingIsWrittenThroughAPlantedHardLink) {
  SimulatedRun run;
  const fs::path victims = run.path("victims");
  fs::create_directories(victims);
  // Each in a folder of its own: a folder with a run's manifest is refused.
  struct Planted {
    const char* folder;
    const char* name;
    const char* module;
  };
  const Planted planted[] = {
      {"case1", "getprop.txt", "getprop"},            // saved whole
      {"case2", "logs/data/anr/traces.txt", "logs"},  // pulled by adb
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    const fs::path folder = run.work_dir() / p.folder;
    const fs::path victim = victims / p.folder;
    WriteFile(victim, "the victim's own content\n");
    fs::create_directories((folder / p.name).parent_path());
    fs::create_hard_link(victim, folder / p.name);
    RunResult r = run.Run({"-o", p.folder, "-m", p.module});
    ASSERT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(ReadFile(victim), "the victim's own content\n");
    EXPECT_TRUE(Writable(victim));
    EXPECT_EQ(Links(victim), 1u);
    EXPECT_NE(ReadFile(folder / p.name), "the victim's own content\n");
    EXPECT_EQ(Links(folder / p.name), 1u);
    EXPECT_THAT(ReadFile(folder / "hashes.csv"),
                HasSubstr(std::string(p.folder) + "/" + p.name + ","));
  }

  // The backup is written by adb into the working folder, then moved in: adb
  // would truncate a file there through its other name, so the step is
  // refused before adb runs.
  const fs::path victim = victims / "backup";
  WriteFile(victim, "the victim's own content\n");
  fs::create_hard_link(victim, run.work_dir() / "backup.ab");
  testing_support::RunOptions options;
  options.stdin_text = "Only SMS\n";
  RunResult r = run.Run({"-o", "case3", "-m", "backup"}, options);
  EXPECT_EQ(r.exit_status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module backup: "));
  EXPECT_THAT(r.out, HasSubstr("backup.ab: the file has other hard links; not written through"));
  EXPECT_EQ(ReadFile(victim), "the victim's own content\n");
  EXPECT_FALSE(fs::exists(run.work_dir() / "case3" / "backup.ab"));
}

}  // namespace
