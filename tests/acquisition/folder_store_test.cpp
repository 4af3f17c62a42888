// The folder store's own rules: artefacts that exist from their first byte
// on, names that stay below the folder, nothing written through a link, and
// a phone-made file that leaves nothing behind in the working folder.
#include "acquisition/folder_store.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "adb/phone.h"
#include "support/base/quote.h"
#include "support/paths/paths.h"
#include "testing/links.h"
#include "testing/sim_phone.h"
#include "testing/temp_dir.h"

namespace tarnwick::acquisition {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Members are built in declaration order: dir_ must come before folder_, client_ before phone_,
// and all of them before store_. Destruction runs in reverse, so the temporary folder outlives the
// store.
class FolderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }

  TempDir dir_;
  const std::string folder_ = (dir_.path() / "case").string();
  adb::ADB client_;
  adb::Phone phone_{client_};
  FolderStore store_{folder_, phone_};
};

TEST_F(FolderStoreTest, AnArtefactExistsFromItsFirstByteOn) {
  auto never = store_.Open("logs/never.bin");
  ASSERT_TRUE(never);
  EXPECT_FALSE((*never)->ReportCut());
  EXPECT_FALSE(fs::exists(folder_ + "/logs"));

  auto empty = store_.Open("empty.bin");
  ASSERT_TRUE((*empty)->Finish());
  EXPECT_EQ(ReadFile(folder_ + "/empty.bin"), "");

  auto cut = store_.Open("logs/deep/cut.bin");
  ASSERT_TRUE((*cut)->Write("part"));
  EXPECT_TRUE((*cut)->ReportCut());
  ASSERT_TRUE((*cut)->Finish());
  EXPECT_EQ(ReadFile(folder_ + "/logs/deep/cut.bin"), "part");
  ASSERT_EQ(store_.Cuts().size(), 1u);
  EXPECT_EQ(store_.Cuts()[0].name, "logs/deep/cut.bin");
  EXPECT_EQ(store_.Cuts()[0].bytes, 4u);

  // A hard link planted at the name keeps what it held.
  WriteFile(dir_.path() / "victim.txt", "someone else's");
  fs::create_hard_link(dir_.path() / "victim.txt", folder_ + "/linked.txt");
  auto linked = store_.Open("linked.txt");
  ASSERT_TRUE((*linked)->Write("evidence"));
  ASSERT_TRUE((*linked)->Finish());
  EXPECT_EQ(ReadFile(dir_.path() / "victim.txt"), "someone else's");
  EXPECT_EQ(ReadFile(folder_ + "/linked.txt"), "evidence");
  fs::remove(folder_ + "/linked.txt");

  EXPECT_EQ(store_.Open("../x").error().message(), "unsafe zip entry name: \"../x\"");
  EXPECT_EQ(*store_.Holds("empty.bin"), true);
  EXPECT_EQ(*store_.Holds("never.bin"), false);
  EXPECT_EQ(store_.Stored().items, 2u);
  EXPECT_EQ(store_.Stored().bytes, 4u);
  ASSERT_TRUE(store_.CanRemove());
  ASSERT_TRUE(store_.Remove("empty.bin"));
  EXPECT_EQ(*store_.Holds("empty.bin"), false);
}

TEST_F(FolderStoreTest, NothingIsWrittenThroughAPlantedLink) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  if (!testing_support::MakeLink(elsewhere, fs::path(folder_) / "logs", true)) {
    GTEST_SKIP() << "this system makes no symbolic link here";
  }
  auto refused = store_.MakePlace("logs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mkdir " + folder_ + "/logs: symbolic link not followed");
  auto artefact = store_.Open("logs/x.txt");
  ASSERT_TRUE(artefact);
  EXPECT_FALSE((*artefact)->Write("x"));
  ASSERT_TRUE((*artefact)->CreateError());
  PhoneCopy copy = store_.CopyPhoneFile("/data/anr/x.txt", "logs/x.txt");
  EXPECT_EQ(copy.failed, PhoneCopy::Step::kPlace);
  EXPECT_EQ(copy.error->message(), "mkdir " + folder_ + "/logs: symbolic link not followed");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  PhoneCopy climbing = store_.CopyPhoneFile("/data/anr/x.txt", "logs/../../x.txt");
  EXPECT_EQ(climbing.failed, PhoneCopy::Step::kName);
  EXPECT_EQ(climbing.error->message(), "unsafe zip entry name: \"logs/../../x.txt\"");
}

// A phone-made file that adb wrote into the working folder: moved in when
// whole, removed (and named) when adb failed, and a file that was there
// before the run is never the run's to remove.
TEST_F(FolderStoreTest, APhoneMadeFileLeavesNothingInTheWorkingFolder) {
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  const fs::path was = fs::current_path();
  fs::current_path(work);
  testing_support::SimPhone sim(dir_.path() / "phone");
  sim.Attach();
  adb::ADB client = sim.Client();
  const adb::Phone phone(client);
  FolderStore store(folder_, phone);
  PhoneMadeFile file;
  file.kind = PhoneMadeFile::Kind::kBackup;
  file.backup_argument = "-all";
  file.name = "backup.ab";
  file.what = "backup";
  file.label = "Backup";
  file.failure_note = "Impossible to get backup";
  ASSERT_TRUE(store.TakePhoneMadeFile(file));
  EXPECT_TRUE(ReadFile(folder_ + "/backup.ab").starts_with("ANDROID BACKUP\n"));
  EXPECT_FALSE(fs::exists(work / "backup.ab"));

  // adb writes 3 MiB of the backup, then says the phone is gone.
  testing_support::SimPhone failing(dir_.path() / "failing", "failing-streams.json");
  failing.Attach();
  adb::ADB failing_client = failing.Client();
  const adb::Phone failing_phone(failing_client);
  FolderStore failing_store(folder_, failing_phone);
  auto failed = failing_store.TakePhoneMadeFile(file);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("adb: error: device offline"), std::string::npos);
  const std::string partial = support::paths::Join(work.string(), "backup.ab");
  EXPECT_TRUE(failed.error().message().ends_with(" (the partial " + support::Quote(partial) +
                                                 " was removed)"))
      << failed.error().message();
  EXPECT_FALSE(fs::exists(work / "backup.ab"));

  WriteFile(work / "backup.ab", "the user's own file");
  failed = failing_store.TakePhoneMadeFile(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find("(the partial"), std::string::npos);
  EXPECT_TRUE(fs::exists(work / "backup.ab"));
  fs::current_path(was);
}

}  // namespace
}  // namespace tarnwick::acquisition
