// The files module: folder list, first-seen merge, method choice, and whole
// runs against the simulator's awkward-names phone with each method.
#include "modules/files.h"

#include <unistd.h>

#include <set>

#include <filesystem>

#include <gmock/gmock.h>
#include <simdjson.h>

#include "adb/carried_collector.h"
#include "adb/collector.h"
#include "module_on_simulator.h"
#include "modules/modules.h"
#include "support/console/console.h"

namespace tarnwick::modules {
namespace {

using testing::Contains;
using testing::ElementsAreArray;
using testing::IsSupersetOf;
using testing::Not;

// The folders a run on a phone with the default temporary and storage
// folders lists, as the product names them.
const std::vector<std::string> kFixed = FilesFolders("/data/local/tmp/", "/sdcard/");

TEST(FilesFolders, Rules) {
  // Whole phone paths of folders, each once; the whole tree among them, and
  // the default temporary and storage folders under their usual names.
  std::set<std::string> seen;
  for (const std::string& folder : kFixed) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(folder.starts_with('/') && folder.ends_with('/'));
    EXPECT_TRUE(seen.insert(folder).second) << "listed twice";
  }
  EXPECT_THAT(kFixed,
              IsSupersetOf({"/", "/data/local/tmp/", "/sdcard/", "/system/", "/data/data/"}));
  // Other temporary and storage folders come last, the temporary one first;
  // the fixed list before them is the same whatever the phone's folders.
  struct Case {
    const char* name;
    std::string tmp, sdcard;
    std::vector<std::string> extra;
  } cases[] = {
      {"another temporary folder", "/data/tmp/", "/sdcard/", {"/data/tmp/"}},
      {"another shared storage",
       "/data/local/tmp/",
       "/storage/emulated/0/",
       {"/storage/emulated/0/"}},
      {"both", "/data/tmp/", "/mnt/sdcard/", {"/data/tmp/", "/mnt/sdcard/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = kFixed;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(FilesFolders(c.tmp, c.sdcard), want);
  }
}

adb::FileInfo File(std::string path, int64_t size = 0) {
  adb::FileInfo f;
  f.Path = std::move(path);
  f.Size = size;
  return f;
}

TEST(FileList, KeepsTheFirstRecordOfEachPath) {
  FileList list;
  EXPECT_TRUE(list.Add(File("/sdcard/a.txt", 1)));
  EXPECT_FALSE(list.Add(File("/sdcard/a.txt", 2)));
  EXPECT_TRUE(list.Add(File("/sdcard/A.txt", 3)));
  EXPECT_TRUE(list.Add(File("/storage/emulated/0/a.txt", 4)));
  const auto json = list.TakeJson();
  ASSERT_TRUE(json.has_value());
  std::vector<adb::FileInfo> want = {File("/sdcard/a.txt", 1), File("/sdcard/A.txt", 3),
                                     File("/storage/emulated/0/a.txt", 4)};
  EXPECT_EQ(*json, *support::json::Marshal(want, 4));
  EXPECT_THAT(*json, testing::StartsWith("[\n    {\n        \"path\": \"/sdcard/a.txt\",\n"
                                         "        \"size\": 1,\n"));
}

// What was added since the mark goes, paths included: a later folder may
// list them again, and they then come in its order.
TEST(FileList, DropSinceMarkForgetsRecordsAndPaths) {
  FileList list;
  list.Mark();
  list.DropSinceMark();  // nothing added: nothing changes
  ASSERT_TRUE(list.Add(File("/a", 1)));
  list.Mark();
  EXPECT_FALSE(list.Add(File("/a", 2)));
  EXPECT_TRUE(list.Add(File("/b", 3)));
  EXPECT_TRUE(list.Add(File("/c", 4)));
  list.DropSinceMark();
  EXPECT_EQ(list.size(), 1u);
  list.Mark();
  EXPECT_TRUE(list.Add(File("/c", 5)));
  EXPECT_FALSE(list.Add(File("/a", 6)));
  EXPECT_TRUE(list.Add(File("/b", 7)));
  const std::vector<adb::FileInfo> want = {File("/a", 1), File("/c", 5), File("/b", 7)};
  EXPECT_EQ(list.TakeJson(), *support::json::Marshal(want, 4));

  FileList dropped_all;
  dropped_all.Mark();
  ASSERT_TRUE(dropped_all.Add(File("/a")));
  dropped_all.DropSinceMark();
  EXPECT_EQ(dropped_all.TakeJson(), "null");
}

TEST(FileList, EmptyIsNull) {
  FileList list;
  EXPECT_EQ(list.TakeJson(), "null");
}

// The paths of files.json, in order.
std::vector<std::string> Paths(const std::string& json) {
  simdjson::dom::parser parser;
  std::vector<std::string> paths;
  simdjson::dom::element doc = parser.parse(json);
  if (doc.is_null()) return paths;
  for (simdjson::dom::element record : doc.get_array()) {
    paths.emplace_back(std::string_view(record["path"]));
  }
  return paths;
}

// The folder each find of a listing started from, in order.
std::vector<std::string> ListedFolders(const std::vector<std::vector<std::string>>& calls,
                                       const std::string& first_word) {
  std::vector<std::string> folders;
  for (const auto& argv : calls) {
    if (argv.size() < 3 || argv[0] != "shell" || argv[1] != first_word) continue;
    const size_t at = first_word == "find" ? 2 : 3;
    std::string folder = argv[at].substr(1, argv[at].size() - 2);  // unquoted
    folders.push_back(folder);
  }
  return folders;
}

class FilesModule : public ModuleOnSimulator {
 protected:
  void SetUp() override {
    ModuleOnSimulator::SetUp();
    UseProfile("awkward-names.json");
  }
  std::string RunFiles(bool fast = false) {
    std::unique_ptr<Module> files = NewFiles();
    const support::Status ran = Run(*files, fast);
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    return Output("files.json");
  }
  // A run on a phone that lists nothing: the module fails and stores no file.
  void RunFilesListingNothing() {
    std::unique_ptr<Module> files = NewFiles();
    const support::Status ran = Run(*files);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(), "no folder could be listed");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Folder()) / "files.json"));
  }
};

// The start of the listing of /sdcard/Awkward/ on the awkward-names phone.
const std::vector<std::string> kAwkwardPaths = {
    "/sdcard/Awkward/$(reboot) `id` ;x.txt",
    "/sdcard/Awkward/--help",
    "/sdcard/Awkward/-rf",
    "/sdcard/Awkward/Case.txt",
    "/sdcard/Awkward/bad-\xef\xbf\xbd\xef\xbf\xbd.bin",  // invalid UTF-8 becomes U+FFFD
    "/sdcard/Awkward/case.txt",
    "/sdcard/Awkward/find:notes.txt",
    "/sdcard/Awkward/it's mine.txt",
};

TEST_F(FilesModule, FindWithPrintf) {
  const std::string json = RunFiles();
  EXPECT_THAT(LogLines(), IsSupersetOf({"[INFO] Collecting list of files... This might take a "
                                        "while...",
                                        "[DEBUG] Using find command to collect list of files"}));
  const auto calls = AdbCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(),
            (std::vector<std::string>{"shell",
                                      "find '/' -maxdepth 1 -printf '%T@ %m %s %u %g %p\n' 2> "
                                      "/dev/null"}));
  EXPECT_EQ(ListedFolders(calls, "find"), kFixed);

  const std::vector<std::string> paths = Paths(json);
  ASSERT_GT(paths.size(), kAwkwardPaths.size());
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + kAwkwardPaths.size()),
            kAwkwardPaths);
  EXPECT_THAT(json, testing::HasSubstr("\"path\": \"/sdcard/Awkward/bad-\\ufffd\\ufffd.bin\""));
  // Listed by /system/ and again by /: kept once, where it came first.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/system/build.prop"), 1);
  // / reaches the shared storage under its own name: a path of its own.
  EXPECT_THAT(paths, Contains("/storage/emulated/0/Awkward/two  spaces.txt"));
  EXPECT_THAT(paths, Contains("/sdcard/Awkward/two  spaces.txt"));
  // /vendor/ failed; its file comes from the listing of /, after /system/'s.
  const auto vendor = std::find(paths.begin(), paths.end(), "/vendor/etc/fstab.heron");
  ASSERT_NE(vendor, paths.end());
  EXPECT_GT(vendor - paths.begin(),
            std::find(paths.begin(), paths.end(), "/system/build.prop") - paths.begin());
  EXPECT_THAT(json, testing::HasSubstr("        \"path\": \"/sdcard/Documents/notes.txt\",\n"
                                       "        \"size\": 53,\n"
                                       "        \"mode\": \"644\",\n"
                                       "        \"user_id\": 0,\n"
                                       "        \"user_name\": \"u0_a123\",\n"
                                       "        \"group_id\": 0,\n"
                                       "        \"group_name\": \"media_rw\",\n"
                                       "        \"changed_time\": 0,\n"
                                       "        \"modified_time\": 1709282467,\n"));
  EXPECT_EQ(RunFiles(true), json);  // the fast flag changes nothing
}

TEST_F(FilesModule, FindWithoutPrintf) {
  UseProfile("no-printf.json");
  const std::string json = RunFiles();
  EXPECT_THAT(LogLines(), Contains("[DEBUG] Using simple find to collect list of files"));
  EXPECT_EQ(ListedFolders(AdbCalls(), "find"), kFixed);
  simdjson::dom::parser parser;
  size_t records = 0;
  for (simdjson::dom::element record : parser.parse(json).get_array()) {
    adb::FileInfo only_path;
    only_path.Path = std::string_view(record["path"]);
    EXPECT_EQ(adb::DecodeFileInfo(simdjson::to_string(record)), only_path);
    ++records;
  }
  EXPECT_GT(records, kAwkwardPaths.size());
  const std::vector<std::string> paths = Paths(json);
  EXPECT_THAT(paths, Contains("/sdcard/Awkward/line"));
  EXPECT_THAT(paths, Contains("feed.txt"));
}

constexpr const char* kFailingShell = R"({"description": "a phone whose shell fails every command",
    "devices": [{"serial": "F1", "state": "device"}],
    "adb": {"shell": {"stderr": "error: closed\n", "exit": 1}}})";

TEST_F(FilesModule, OtherTemporaryAndStorageFoldersComeLast) {
  UseProfile(kFailingShell);
  phone().SetFactsForTesting("arm64-v8a", "/data/tmp/", "/storage/emulated/0/");
  RunFilesListingNothing();
  EXPECT_EQ(ListedFolders(AdbCalls(), "find"), FilesFolders("/data/tmp/", "/storage/emulated/0/"));
}

TEST_F(FilesModule, EveryFolderFailing) {
  UseProfile(kFailingShell);
  RunFilesListingNothing();
  EXPECT_THAT(LogLines(), Contains("[DEBUG] Using simple find to collect list of files"));
}

TEST_F(FilesModule, ProgressOnATerminalOnly) {
  UseProfile(kFailingShell);
  support::console::SetTerminalForTesting(true);
  const std::string shown = testing_support::CaptureStdout([&] { RunFilesListingNothing(); });
  support::console::SetTerminalForTesting(false);
  EXPECT_THAT(shown, testing::HasSubstr("Listing /sdcard/: 0 files"));
  EXPECT_THAT(shown, testing::HasSubstr("Listing /data/data/: 0 files"));
  EXPECT_THAT(shown, testing::EndsWith("\r\x1b[K"));  // erased when done
  for (const std::string& line : LogLines()) EXPECT_THAT(line, Not(testing::HasSubstr("Listing")));
}

TEST_F(FilesModule, Collector) {
  if (!adb::CarriedCollector("collector_arm64")) GTEST_SKIP() << "built without the ARM collectors";
  if (access("/usr/bin/qemu-aarch64-static", X_OK) != 0) GTEST_SKIP() << "qemu-aarch64 is missing";
  auto collector = adb::GetCollector(adb::Client(), "/data/local/tmp/", "arm64-v8a");
  ASSERT_TRUE(collector.has_value()) << collector.error().message();
  phone().SetCollectorForTesting(std::make_unique<adb::Collector>(*collector));
  const std::string json = RunFiles();
  EXPECT_THAT(LogLines(), Contains("[DEBUG] Using collector to collect list of files"));
  EXPECT_THAT(LogLines(), Not(Contains("[DEBUG] Using find command to collect list of files")));
  EXPECT_EQ(ListedFolders(AdbCalls(), "'/data/local/tmp/collector'"), kFixed);
  const std::vector<std::string> paths = Paths(json);
  for (const std::string& path : kAwkwardPaths) {
    EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1) << path;
  }
  EXPECT_THAT(paths, Contains("/sdcard/Awkward/line\nfeed.txt"));
  EXPECT_THAT(paths, Contains("/storage/emulated/0/Awkward/line\nfeed.txt"));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/system/build.prop"), 1);
  EXPECT_THAT(json, testing::HasSubstr("\"sha256\": \"\""));
  EXPECT_THAT(json, Not(testing::HasSubstr("\"sha256\": \"0")));
}

// A collector on a phone whose listing of /system/ prints three records and
// then fails; every other folder's listing comes from the table as well.
constexpr const char* kCollectorFailingPartWay = R"json({
    "description": "a collector whose listing of /system/ fails after printing three records",
    "devices": [{"serial": "C1", "state": "device"}],
    "make_files": [{"path": "/data/local/tmp/collector", "content": "stand-in"}],
    "commands": {
      "/data/local/tmp/collector find /sdcard/": "{\"path\": \"/sdcard/a\"}\n",
      "/data/local/tmp/collector find /system/": {
        "stdout": "{\"path\": \"/system/ghost\"}\n{\"path\": \"/sdcard/a\", \"size\": 9}\n{\"path\": \"/system/c\"}\n",
        "exit": 1},
      "/data/local/tmp/collector find /": "{\"path\": \"/sdcard/a\"}\n{\"path\": \"/system/c\"}\n{\"path\": \"/z\"}\n"
    },
    "command_patterns": [{"pattern": "/data/local/tmp/collector find *", "stdout": ""}]})json";

TEST_F(FilesModule, CollectorListingFailingPartWayContributesNothing) {
  UseProfile(kCollectorFailingPartWay);
  adb::Collector collector;
  collector.ExePath = "/data/local/tmp/collector";
  collector.Adb = &adb::Client();
  collector.Architecture = "arm64-v8a";
  phone().SetCollectorForTesting(std::make_unique<adb::Collector>(collector));
  const std::string json = RunFiles();
  // /system/'s records are gone, its paths free again: /system/c comes from
  // the listing of /, in that listing's order.
  EXPECT_EQ(Paths(json), (std::vector<std::string>{"/sdcard/a", "/system/c", "/z"}));
  EXPECT_THAT(json, testing::HasSubstr("\"path\": \"/sdcard/a\",\n        \"size\": 0,\n"));
  // The failed listing's record in the log covers everything it printed.
  const std::string record =
      "[DEBUG] adb child \"" TARNWICK_SOURCE_DIR
      "/tests/simulator/bin/adb\" \"shell\" \"'/data/local/tmp/collector'\" \"find\" "
      "\"'/system/'\": exit status 1, ";
  const std::vector<std::string> lines = LogLines();
  const auto logged = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(record);
  });
  ASSERT_NE(logged, lines.end());
  EXPECT_THAT(*logged, testing::EndsWith(
                           " s, 81 bytes on standard output, SHA-256 "
                           "5f8f379a33463130fc0400f355772789fc3f2f3b9ee408c5a2bec4b0c45bfaf9"));
}

}  // namespace
}  // namespace tarnwick::modules
