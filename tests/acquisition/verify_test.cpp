// Verification of a folder made with an absolute folder path, and of the zip
// secure storage makes of it, in the clear and encrypted: the manifest's rows
// are found inside the archive by the folder path acquisition.json records.
#include "acquisition/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "acquisition/hash_manifest.h"
#include "acquisition/secure_storage.h"
#include "support/age/encrypt_writer.h"
#include "testing/archive_tools.h"

namespace tarnwick::acquisition {
namespace {

namespace fs = std::filesystem;
using namespace testing_archive;

constexpr const char* kUuid = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";

// One line per item, verdict then name, in the order Verify returned them, so a comparison checks
// the order as well as the verdicts. Details are left out; tests that need them read items
// directly.
std::string Statuses(const Verification& v) {
  std::string out;
  for (const CheckedItem& item : v.items) {
    out += std::string(VerdictName(item.verdict)) + " " + item.name + "\n";
  }
  return out;
}

TEST(VerifyTest, AFolderAndTheZipOfItVerifyInTheClearAndEncrypted) {
  TARNWICK_REQUIRE_TOOLS("age-keygen");
  TempDir dir;
  const fs::path folder = dir.path() / kUuid;
  fs::create_directories(folder / "apks");
  WriteFile(folder / "getprop.txt", "ro.product.model=Pixel\n");
  WriteFile(folder / "apks" / "base.apk", MakeData(100000, "random", 3));
  WriteFile(folder / "command.log", "INFO: started\n");
  // Hashing comes after the three files above and before acquisition.json, so that one can have no
  // row, yet it is expected as OK and first in the list.
  ASSERT_TRUE(HashFiles(folder.string(), StorageMode::kNormal));
  WriteFile(folder / "acquisition.json", std::string("{\n \"uuid\": \"") + kUuid +
                                             "\",\n \"storage_path\": \"" + folder.string() +
                                             "\"\n}");
  const std::string expected =
      "OK acquisition.json\nOK apks/base.apk\nOK command.log\nOK getprop.txt\n";

  auto v = Verify(folder.string(), "");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(Statuses(*v), expected);

  const std::string zip = dir / (std::string(kUuid) + ".zip");
  ASSERT_TRUE(createZipFile(folder.string(), zip));
  v = Verify(zip, "");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->form, Form::kZip);
  EXPECT_EQ(Statuses(*v),
            "OK acquisition.json\nOK apks/base.apk\nOK command.log\nOK getprop.txt\n");

  AgeIdentity id = MakeAgeIdentity(dir);
  const std::string archive = zip + ".age";
  {
    support::StringWriter out;
    auto w =
        support::age::EncryptWriter::Start(out, *support::age::ParseX25519Recipient(id.recipient));
    // The chain stops at the first failure, so w is not dereferenced unless Start succeeded. Close
    // has to come before out.text() is saved: age marks its final chunk as the last one, and
    // without it the archive counts as cut.
    ASSERT_TRUE(w && (*w)->Write(ReadFile(zip)) && (*w)->Close());
    WriteFile(archive, out.text());
  }
  v = Verify(archive, id.identity_path);
  ASSERT_TRUE(v) << v.error().message();
  // No .sha256 file was written beside the archive, which gives the MISSING line in front; the
  // contents still get the same verdicts as the folder.
  EXPECT_EQ(Statuses(*v), std::string("MISSING ") + kUuid + ".zip.age.sha256\n" + expected);

  // Cut anywhere, the archive is TRUNCATED, never OK.
  const std::string whole = ReadFile(archive);
  const std::string cut_path = dir / "cut.zip.age";
  // The step grows with the size: 0 to 7 one by one, then 9, 11, 13, 15, 18, 21, 25 and so on,
  // about a seventh more each time. Small cuts are tried densely, large ones sparsely, and the <
  // test leaves out the uncut size.
  for (size_t size = 0; size < whole.size(); size += 1 + size / 7) {
    SCOPED_TRACE(size);
    WriteFile(cut_path, whole.substr(0, size));
    auto cut = Verify(cut_path, id.identity_path);
    if (!cut) {
      // Too short to be recognised as age at all.
      EXPECT_LT(size, 22u) << cut.error().message();
      continue;
    }
    EXPECT_FALSE(cut->Verified());
    // This archive has no .sha256 file either, so its own verdict is looked for after that item,
    // at index 1; the ASSERT keeps the access in range.
    ASSERT_GE(cut->items.size(), 2u);
    EXPECT_EQ(cut->items[1].verdict, Verdict::kTruncated) << cut->items[1].detail;
  }
}

// A copy the run cut short has no row; run.json names it, so it is CUT and
// the folder verifies, unless run.json itself is not listed or a file changed.
TEST(VerifyTest, ACutCopyNamedInTheRunRecordIsCutNotUnlisted) {
  struct Case {
    const char* name;
    bool list_run_record;
    bool alter_a_listed_file;
    const char* statuses;
  };
  const Case cases[] = {
      {"named", true, false, "OK acquisition.json\nOK getprop.txt\nOK run.json\nCUT logs/kmsg\n"},
      {"record unlisted", false, false,
       "OK acquisition.json\nOK getprop.txt\nUNLISTED logs/kmsg\nUNLISTED run.json\n"},
      {"listed file changed", true, true,
       "OK acquisition.json\nALTERED getprop.txt\nOK run.json\nCUT logs/kmsg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / kUuid;
    fs::create_directories(folder / "logs");
    WriteFile(folder / "getprop.txt", "ro.product.model=Pixel\n");
    WriteFile(folder / "logs" / "kmsg", "<6>part of");
    // The 10 bytes recorded here are the length of the text written to logs/kmsg above.
    WriteFile(folder / "run.json",
              R"({"cut_artefacts": [{"name": "logs/kmsg", "bytes": 10, "why": "time limit"}]})");
    // Paths are relative to the folder, and HashFiles gives them no row. With run.json among them
    // its word about cut copies no longer counts, so both files become UNLISTED.
    std::vector<std::string> cut = {"logs/kmsg"};
    if (!c.list_run_record) cut.push_back("run.json");
    ASSERT_TRUE(HashFiles(folder.string(), StorageMode::kNormal, cut));
    WriteFile(folder / "acquisition.json", std::string("{\n \"uuid\": \"") + kUuid +
                                               "\",\n \"storage_path\": \"" + folder.string() +
                                               "\"\n}");
    if (c.alter_a_listed_file) {
      // Write permission is added first, so the rewrite does not depend on the mode hashing left
      // the file with.
      fs::permissions(folder / "getprop.txt", fs::perms::owner_write, fs::perm_options::add);
      // Other is as long as Pixel, so the file keeps its 23 bytes and a comparison of sizes alone
      // would miss the change.
      WriteFile(folder / "getprop.txt", "ro.product.model=Other\n");
    }
    auto v = Verify(folder.string(), "");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Statuses(*v), c.statuses);
    // A CUT item alone does not fail the folder: the first case verifies, the other two do not.
    EXPECT_EQ(v->Verified(), !c.alter_a_listed_file && c.list_run_record);
  }
}

// A reused folder held the investigator's files before the run; the listed
// run.json names them, so they are NOT_OURS and the folder verifies. What
// came later, what a run.json without a row names, and a named path that
// hashes.csv lists too are checked as ever.
TEST(VerifyTest, WhatAReusedFolderHeldBeforeTheRunIsNotOurs) {
  // "caf\xe9.txt" is not UTF-8: run.json names it by its bytes in hex.
  const std::string others = R"({"other_files": [
      {"path": "mine.txt", "type": "file", "bytes": 5},
      {"path": "notes", "type": "folder"},
      {"path": "notes/a.txt", "type": "file", "bytes": 2},
      {"path": "caf\ufffd.txt", "path_hex": "636166e92e747874", "type": "file", "bytes": 1},
      {"path": "getprop.txt", "type": "file", "bytes": 23}]})";
  // Four of the five paths named in others; getprop.txt is absent because it has a row and is
  // judged by its hash. The escape \xe9 ends at the dot, which is not a hex digit.
  const std::string before =
      "NOT_OURS caf\xe9.txt\nNOT_OURS mine.txt\nNOT_OURS notes\nNOT_OURS notes/a.txt\n";
  struct Case {
    const char* name;
    bool list_run_record;
    std::function<void(const fs::path&)> after_the_run;
    std::string statuses;
  };
  const Case cases[] = {
      {"named", true, nullptr, "OK acquisition.json\nOK getprop.txt\nOK run.json\n" + before},
      {"changed since", true,
       [](const fs::path& f) {
         // The file goes from the 5 bytes run.json records to 19 and still counts as NOT_OURS: the
         // path decides, not size or content.
         WriteFile(f / "mine.txt", "grown since the run");
         // Removed first, since create_symlink fails on a name that exists. The path is then a
         // link out of the folder instead of the recorded file, and the verdict stays the same.
         fs::remove(f / "notes" / "a.txt");
         fs::create_symlink("/etc/passwd", f / "notes" / "a.txt");
       },
       "OK acquisition.json\nOK getprop.txt\nOK run.json\n" + before},
      {"added after the run", true,
       [](const fs::path& f) { WriteFile(f / "notes" / "b.txt", "later"); },
       "OK acquisition.json\nOK getprop.txt\nOK run.json\nNOT_OURS caf\xe9.txt\n"
       "NOT_OURS mine.txt\nNOT_OURS notes\nNOT_OURS notes/a.txt\nUNLISTED notes/b.txt\n"},
      {"listed and named", true,
       [](const fs::path& f) {
         fs::permissions(f / "getprop.txt", fs::perms::owner_write, fs::perm_options::add);
         WriteFile(f / "getprop.txt", "ro.product.model=Other\n");
       },
       "OK acquisition.json\nALTERED getprop.txt\nOK run.json\n" + before},
      {"record unlisted", false, nullptr,
       "OK acquisition.json\nOK getprop.txt\nUNLISTED caf\xe9.txt\nUNLISTED mine.txt\n"
       "UNLISTED notes/a.txt\nUNLISTED run.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / kUuid;
    fs::create_directories(folder / "notes");
    WriteFile(folder / "mine.txt", "mine\n");
    WriteFile(folder / "notes" / "a.txt", "a\n");
    WriteFile(folder / "caf\xe9.txt", "c");
    WriteFile(folder / "getprop.txt", "ro.product.model=Pixel\n");
    WriteFile(folder / "run.json", others);
    // Names the files of the run itself; the investigator's files above are not added and so get
    // no row.
    RunFiles own;
    own.AddFile("getprop.txt");
    // Without its own row run.json is not believed, so the files it names become UNLISTED unless
    // they have a row, and run.json with them. The folder notes gets no line then.
    if (c.list_run_record) own.AddFile("run.json");
    ASSERT_TRUE(HashFiles(folder.string(), StorageMode::kNormal, {}, &own));
    WriteFile(folder / "acquisition.json", std::string("{\n \"uuid\": \"") + kUuid +
                                               "\",\n \"storage_path\": \"" + folder.string() +
                                               "\"\n}");
    if (c.after_the_run) c.after_the_run(folder);
    auto v = Verify(folder.string(), "");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Statuses(*v), c.statuses);
    // The expected result is read off the expected lines; NOT_OURS does not count as a problem.
    const bool problem = c.statuses.find("UNLISTED") != std::string::npos ||
                         c.statuses.find("ALTERED") != std::string::npos;
    EXPECT_EQ(v->Verified(), !problem);
  }
}

TEST(VerifyTest, FoldersNestedTooDeepAreReportedNotWalked) {
  TempDir dir;
  const fs::path folder = dir.path() / kUuid;
  // 65 folders deep: the walk looks at the 64th folder's entries and goes no deeper.
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += deep.empty() ? "d" : "/d";
  fs::create_directories(folder / deep);
  WriteFile(folder / deep / "listed.txt", "x");
  ASSERT_TRUE(HashFiles(folder.string(), StorageMode::kNormal));
  // Written after hashing, so it has no row. The walk does not get to the entries of its folder,
  // so the result is one UNREADABLE line for that folder and no UNLISTED line for the file.
  // listed.txt, in the same folder, is still OK, because its row gives the path.
  WriteFile(folder / deep / "unlisted.txt", "y");
  WriteFile(folder / "acquisition.json", std::string("{\n \"uuid\": \"") + kUuid +
                                             "\",\n \"storage_path\": \"" + folder.string() +
                                             "\"\n}");
  auto v = Verify(folder.string(), "");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(Statuses(*v),
            "OK acquisition.json\nOK " + deep + "/listed.txt\nUNREADABLE " + deep + "\n");
  ASSERT_EQ(v->items.size(), 3u);
  EXPECT_EQ(v->items[2].detail, "folders nested too deep; not walked");
}

}  // namespace
}  // namespace tarnwick::acquisition
