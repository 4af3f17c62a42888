// The files module: folder list, first-seen merge, method choice, and whole
// runs against the simulator's awkward-names phone with each method.
#include "modules/files.h"

#include <unistd.h>

#include <map>
#include <set>

#include <filesystem>

#include <gmock/gmock.h>
#include <simdjson.h>

#include "acquisition/store.h"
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

// A store that keeps files.json in memory: what Save stored, or what the
// artefact was written in pieces; the write numbered `refuse_write` (from 1)
// is refused.
class MemoryStore final : public acquisition::Store {
 public:
  class Artefact final : public acquisition::IncomingArtefact {
   public:
    explicit Artefact(MemoryStore& store) : store_(store) {}
    support::Status Write(std::string_view data) override {
      if (++store_.writes == store_.refuse_write) return support::Fail("write files.json: refused");
      store_.pieces.emplace_back(data);
      return {};
    }
    support::Status Start() override { return {}; }
    support::Status Finish() override {
      ++store_.finished;
      return {};
    }
    bool ReportCut() override {
      ++store_.cut;
      return true;
    }
    const std::optional<support::Error>& CreateError() const override { return error_; }

   private:
    MemoryStore& store_;
    std::optional<support::Error> error_;
  };

  support::Status MakePlace(std::string_view) override { return {}; }
  support::Status Save(std::string_view name, std::string_view text) override {
    saved.emplace_back(std::string(name), std::string(text));
    return {};
  }
  support::Result<std::unique_ptr<acquisition::IncomingArtefact>> Open(
      std::string_view name) override {
    opened.emplace_back(name);
    return std::make_unique<Artefact>(*this);
  }
  acquisition::PhoneCopy CopyPhoneFile(const std::string&, std::string_view,
                                       acquisition::CopyProgress, const adb::ReadLimits&,
                                       std::string_view) override {
    return {};
  }
  support::Result<acquisition::TakenFile> TakePhoneMadeFile(
      const acquisition::PhoneMadeFile&) override {
    return acquisition::TakenFile{};
  }
  support::Result<bool> Holds(std::string_view) const override { return false; }
  bool CanRemove() const override { return false; }
  support::Status Remove(std::string_view) override { return support::Fail("cannot remove"); }
  acquisition::StoredTotals Stored() const override { return {}; }

  // The whole text of files.json, however it was stored.
  std::string Text() const {
    std::string text;
    for (const auto& [name, saved_text] : saved) text += saved_text;
    for (const std::string& piece : pieces) text += piece;
    return text;
  }

  int refuse_write = 0;
  int writes = 0;
  int finished = 0;
  int cut = 0;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> saved;
  std::vector<std::string> pieces;
};

TEST(FileList, KeepsTheFirstRecordOfEachPath) {
  MemoryStore store;
  FileList list(store, "files.json");
  EXPECT_TRUE(list.Add(File("/sdcard/a.txt", 1)));
  EXPECT_FALSE(list.Add(File("/sdcard/a.txt", 2)));
  EXPECT_TRUE(list.Add(File("/sdcard/A.txt", 3)));
  EXPECT_TRUE(list.Add(File("/storage/emulated/0/a.txt", 4)));
  ASSERT_TRUE(list.Finish().has_value());
  std::vector<adb::FileInfo> want = {File("/sdcard/a.txt", 1), File("/sdcard/A.txt", 3),
                                     File("/storage/emulated/0/a.txt", 4)};
  EXPECT_EQ(store.Text(), *support::json::Marshal(want, 4));
  EXPECT_THAT(store.Text(), testing::StartsWith("[\n    {\n        \"path\": \"/sdcard/a.txt\",\n"
                                                "        \"size\": 1,\n"));
}

// What was added since the mark goes, paths included: a later folder may
// list them again, and they then come in its order.
TEST(FileList, DropSinceMarkForgetsRecordsAndPaths) {
  MemoryStore store;
  FileList list(store, "files.json");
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
  ASSERT_TRUE(list.Finish().has_value());
  const std::vector<adb::FileInfo> want = {File("/a", 1), File("/c", 5), File("/b", 7)};
  EXPECT_EQ(store.Text(), *support::json::Marshal(want, 4));

  MemoryStore dropped_store;
  FileList dropped_all(dropped_store, "files.json");
  dropped_all.Mark();
  ASSERT_TRUE(dropped_all.Add(File("/a")));
  dropped_all.DropSinceMark();
  ASSERT_TRUE(dropped_all.Finish().has_value());
  EXPECT_EQ(dropped_store.Text(), "null");
}

// Each folder kept goes out as a piece of its own, and the pieces make the
// same text as the whole list would; a folder dropped after a kept one
// leaves the kept one alone.
TEST(FileList, KeptFoldersGoOutInPieces) {
  MemoryStore store;
  FileList list(store, "files.json");
  struct Folder {
    std::vector<adb::FileInfo> records;
    bool whole;
  } folders[] = {
      {{File("/sdcard/a", 1), File("/sdcard/b", 2)}, true},
      {{}, true},
      {{File("/system/x", 3)}, false},
      {{File("/system/x", 4), File("/sdcard/a", 5)}, true},
      {{File("/z", 6)}, false},
  };
  for (const Folder& folder : folders) {
    list.Mark();
    for (const adb::FileInfo& record : folder.records) list.Add(record);
    if (folder.whole) {
      ASSERT_TRUE(list.Keep().has_value());
    } else {
      list.DropSinceMark();
    }
  }
  EXPECT_EQ(store.pieces.size(), 2u);
  ASSERT_TRUE(list.Finish().has_value());
  const std::vector<adb::FileInfo> want = {File("/sdcard/a", 1), File("/sdcard/b", 2),
                                           File("/system/x", 4)};
  EXPECT_EQ(store.Text(), *support::json::Marshal(want, 4));
  EXPECT_THAT(store.opened, ElementsAreArray({"files.json"}));
  EXPECT_TRUE(store.saved.empty());
  EXPECT_EQ(store.finished, 1);
  EXPECT_EQ(store.cut, 0);
}

// No record at all: null, stored whole, and no artefact opened for it.
TEST(FileList, EmptyIsNull) {
  MemoryStore store;
  FileList list(store, "files.json");
  list.Mark();
  ASSERT_TRUE(list.Keep().has_value());
  ASSERT_TRUE(list.Finish().has_value());
  EXPECT_TRUE(store.opened.empty());
  EXPECT_EQ(store.Text(), "null");
}

// A part larger than the held bound goes on before its folder ends: kept,
// the text is the same; dropped, it cannot be, and Cut names the artefact
// incomplete.
TEST(FileList, APartTooLargeToHoldGoesOnEarly) {
  const std::vector<adb::FileInfo> records = {File("/a", 1), File("/b", 2), File("/c", 3)};
  MemoryStore kept_store;
  FileList kept(kept_store, "files.json");
  kept.SetHeldBytesForTesting(1);
  kept.Mark();
  for (const adb::FileInfo& record : records) kept.Add(record);
  EXPECT_EQ(kept_store.pieces.size(), 3u);  // one for each record, before Keep
  ASSERT_TRUE(kept.Keep().has_value());
  ASSERT_TRUE(kept.Finish().has_value());
  EXPECT_EQ(kept_store.Text(), *support::json::Marshal(records, 4));
  EXPECT_EQ(kept_store.cut, 0);

  MemoryStore dropped_store;
  FileList dropped(dropped_store, "files.json");
  dropped.SetHeldBytesForTesting(1);
  dropped.Mark();
  dropped.Add(records[0]);
  EXPECT_FALSE(dropped.DropSinceMark());
  dropped.Cut(support::Error("listing failed"));
  EXPECT_EQ(dropped_store.cut, 1);
  EXPECT_FALSE(dropped.Add(records[1]));
  const support::Status finished = dropped.Finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(), "listing failed");
  EXPECT_TRUE(dropped_store.saved.empty());
}

// A refused write ends the list: the artefact is named incomplete, the
// store's error comes back from then on, and no null is stored after it.
TEST(FileList, RefusedWriteNamesTheArtefactIncomplete) {
  for (int refused : {1, 2}) {
    SCOPED_TRACE(refused);
    MemoryStore store;
    store.refuse_write = refused;
    FileList list(store, "files.json");
    list.Add(File("/a"));
    support::Status kept = list.Keep();
    EXPECT_EQ(list.Add(File("/b")), refused != 1);
    support::Status finished = list.Finish();
    const support::Status& failed = refused == 1 ? kept : finished;
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "write files.json: refused");
    EXPECT_FALSE(finished.has_value());
    EXPECT_EQ(store.cut, 1);
    EXPECT_TRUE(store.saved.empty());
  }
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
  EXPECT_THAT(LogLines(),
              Contains("[INFO] Collecting list of files... This might take a while..."));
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
  EXPECT_EQ(ListedFolders(AdbCalls(), "find"), kFixed);  // each tried once more without -printf
}

// Streamed into an archive entry, files.json is the same text as in a folder
// (the entries come back as their SHA-256 digests).
TEST_F(FilesModule, TheArchiveEntryIsTheFolderFile) {
  const std::string in_folder = RunFiles();
  ASSERT_NE(in_folder, "null");
  UseArchive();
  if (IsSkipped()) return;
  RunFiles();
  const std::map<std::string, std::string> entries = CloseArchive();
  ASSERT_TRUE(entries.contains("files.json"));
  EXPECT_EQ(entries.at("files.json"), testing_archive::Sha256Hex(in_folder));
}

// A store that refuses a write of files.json fails the module with its
// error; what was written is named incomplete and no null stands in for it.
TEST_F(FilesModule, ARefusedWriteFailsTheModule) {
  for (int refused : {1, 2}) {
    SCOPED_TRACE(refused);
    MemoryStore store;
    store.refuse_write = refused;
    std::unique_ptr<Module> files = NewFiles();
    RunContext context{.phone = phone(), .store = store};
    const support::Status ran = files->Run(context);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(), "write files.json: refused");
    EXPECT_EQ(store.cut, 1);
    EXPECT_EQ(store.writes, refused);  // nothing more after the refusal
    EXPECT_TRUE(store.saved.empty());
  }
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
  auto collector = adb::GetCollector(phone().Adb(), "/data/local/tmp/", "arm64-v8a");
  ASSERT_TRUE(collector.has_value()) << collector.error().message();
  phone().SetCollectorForTesting(std::make_unique<adb::Collector>(*collector));
  const std::string json = RunFiles();
  const auto calls = AdbCalls();
  EXPECT_EQ(ListedFolders(calls, "'/data/local/tmp/collector'"), kFixed);
  for (const auto& argv : calls)
    EXPECT_FALSE(argv.size() > 1 && argv[1].starts_with("find")) << argv[1];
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
  phone().SetCollectorForTesting(
      std::make_unique<adb::Collector>(phone().Adb(), "/data/local/tmp/collector", "arm64-v8a"));
  const std::string json = RunFiles();
  // /system/'s records are gone, its paths free again: /system/c comes from
  // the listing of /, in that listing's order.
  EXPECT_EQ(Paths(json), (std::vector<std::string>{"/sdcard/a", "/system/c", "/z"}));
  EXPECT_THAT(json, testing::HasSubstr("\"path\": \"/sdcard/a\",\n        \"size\": 0,\n"));
  // The failed listing's record in the log covers everything it printed.
  const std::string record = std::string("[DEBUG] adb child \"") + testing_support::kSimulatorAdb +
                             "\" \"shell\" \"'/data/local/tmp/collector'\" \"find\" "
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
