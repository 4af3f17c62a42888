// The archive store's phone copies and phone-made files, from the phone
// simulator into a real encrypted archive that age and python3's zipfile
// then read back.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "acquisition/archive_store.h"
#include "adb/phone.h"
#include "testing/archive_tools.h"
#include "testing/sim_phone.h"
#include "testing/system_texts.h"

namespace tarnwick::acquisition {
namespace {

using namespace testing_archive;
using testing_support::SimPhone;
using testing_support::StreamContent;

constexpr int64_t kMiBytes = 1048576;
constexpr std::string_view kUuid = "5d0c1f0e-3b7a-4f38-9a51-6e2f0c9d7a14";

const std::string kProfile = R"({
  "description": "streams for the archive tests",
  "devices": [{"serial": "S1"}],
  "root": "root",
  "folders": ["/bugreports"],
  "access": {"denied": ["/data/app/refused.apk"]},
  "streams": {
    "cat /data/app/big.apk": {"size": 20971520},
    "cat /data/app/over.apk": {"size": 3145729},
    "cat /data/app/small.apk": {"size": 3000},
    "cat /data/app/huge.apk": {"size": 314572800},
    "bu backup -nocompress -all": {"size": 6291456, "kill_after": 4194304},
    "bu backup -nocompress com.android.providers.telephony": {"size": 5000, "delay": 0.2}
  }
})";

class ArchiveStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3");
    id_ = MakeAgeIdentity(dir_);
    WriteFile(dir_ / "key.txt", id_.recipient + "\n");
    auto writer = NewEncryptedZipWriter(kUuid, dir_.path());
    ASSERT_TRUE(writer) << writer.error().message();
    sim_.Attach();
    client_ = sim_.Client();
    phone_ = std::make_unique<adb::Phone>(client_);
    phone_->SetShellProtocolForTesting(true);
    store_ = std::make_unique<ArchiveStore>(std::move(*writer), *phone_);
  }
  // Closes the archive, decrypts it and returns python3's view of the zip.
  ZipView Finish() {
    EXPECT_TRUE(store_->Writer().Close());
    std::string zip = dir_ / "out.zip";
    CommandResult r = AgeDecrypt(id_, store_->Writer().GetOutputPath(), zip);
    EXPECT_EQ(r.status, 0) << r.output;
    ZipView view = ReadZipView(zip);
    EXPECT_TRUE(view.ok) << view.raw;
    EXPECT_EQ(view.bad_entry, "");
    return view;
  }
  // The backup of `argument` as a phone-made file: sent while the phone makes it.
  PhoneMadeFile Backup(const std::string& argument, const std::string& name) {
    PhoneMadeFile file;
    file.kind = PhoneMadeFile::Kind::kBackup;
    file.backup_argument = argument;
    file.name = name;
    file.what = "backup";
    file.stream_context = "failed to stream backup \"" + argument + "\" to zip";
    return file;
  }
  // A bugreport: made on the phone first, then sent, then removed there.
  PhoneMadeFile Bugreport() {
    PhoneMadeFile file;
    file.kind = PhoneMadeFile::Kind::kBugreport;
    file.name = "bugreport.zip";
    file.what = "bugreport";
    file.stream_context = "failed to stream bugreport to zip";
    return file;
  }

  TempDir dir_;
  SimPhone sim_{dir_.path(), kProfile};
  AgeIdentity id_;
  adb::ADB client_;
  std::unique_ptr<adb::Phone> phone_;
  std::unique_ptr<ArchiveStore> store_;
};

TEST_F(ArchiveStoreTest, PhoneFilesStreamStraightIntoTheirEntriesWhateverTheirSize) {
  // 20 MiB, and no buffer is involved.
  PhoneCopy big = store_->CopyPhoneFile("/data/app/big.apk", "apks/big.apk");
  ASSERT_TRUE(big.ok()) << big.error->message();
  EXPECT_FALSE(big.host_path);
  // A file the phone refuses leaves no entry: the phone's status (and its
  // reason, where adb reports it) is the failure.
  PhoneCopy refused = store_->CopyPhoneFile("/data/app/refused.apk", "apks/refused.apk");
  ASSERT_EQ(refused.failed, PhoneCopy::Step::kCopy);
  EXPECT_FALSE(refused.incomplete);
  EXPECT_TRUE(refused.error->message().starts_with(
      "failed to pull \"/data/app/refused.apk\" to writer: exit status 1"))
      << refused.error->message();
  // A name the archive cannot hold is refused before the phone is asked.
  PhoneCopy unsafe = store_->CopyPhoneFile("/data/app/small.apk", "../small.apk");
  ASSERT_EQ(unsafe.failed, PhoneCopy::Step::kName);
  EXPECT_EQ(unsafe.error->message(), "unsafe zip entry name: \"../small.apk\"");
  EXPECT_EQ(*store_->Holds("apks/big.apk"), true);
  EXPECT_EQ(*store_->Holds("apks/refused.apk"), false);
  ZipView view = Finish();
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].name, "apks/big.apk");
  EXPECT_EQ(view.entries[0].sha256, Sha256Hex(StreamContent(20 * kMiBytes)));
}

TEST_F(ArchiveStoreTest, AdbDyingInABackupKeepsWhatArrivedAndTheArchiveCloses) {
  auto killed = store_->TakePhoneMadeFile(Backup("-all", "backup.ab"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(),
            "failed to stream backup to encrypted archive: failed to stream backup \"-all\" to "
            "zip: failed to create backup \"-all\" to writer: " +
                testing_support::AdbKilledText());
  ASSERT_TRUE(
      store_->TakePhoneMadeFile(Backup("com.android.providers.telephony", "sms/backup.ab")));
  ASSERT_TRUE(store_->TakePhoneMadeFile(Bugreport()));
  ZipView view = Finish();
  ASSERT_EQ(view.entries.size(), 3u);
  EXPECT_EQ(view.entries[0].name, "backup.ab");
  EXPECT_EQ(view.entries[0].sha256, Sha256Hex(StreamContent(4 * kMiBytes)));
  EXPECT_EQ(view.entries[1].sha256, Sha256Hex(StreamContent(5000)));
  EXPECT_EQ(view.entries[2].name, "bugreport.zip");
  EXPECT_GT(view.entries[2].file_size, 0u);
}

TEST_F(ArchiveStoreTest, AnArtefactExistsFromItsFirstByteOn) {
  auto never = store_->Open("never.bin");
  ASSERT_TRUE(never);
  EXPECT_EQ((*never)->ReportCut(), false);
  auto empty = store_->Open("empty.bin");
  ASSERT_TRUE((*empty)->Finish());
  auto cut = store_->Open("cut.bin");
  ASSERT_TRUE((*cut)->Write("part"));
  EXPECT_EQ((*cut)->ReportCut(), true);
  EXPECT_EQ(store_->Open("../x").error().message(), "unsafe zip entry name: \"../x\"");
  EXPECT_FALSE(store_->CanRemove());
  EXPECT_FALSE(store_->Remove("cut.bin"));
  // The cut entry is listed by the store and has no digest line.
  const std::vector<CutArtefact> cuts = store_->Cuts();
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].name, "cut.bin");
  EXPECT_EQ(cuts[0].bytes, 4u);
  ASSERT_TRUE(store_->Writer().AddEntryDigests("entries.sha256"));
  ZipView view = Finish();
  ASSERT_EQ(view.entries.size(), 3u);
  EXPECT_EQ(view.entries[0].name, "empty.bin");
  EXPECT_EQ(view.entries[1].name, "cut.bin");
  EXPECT_EQ(view.entries[1].file_size, 4u);
  EXPECT_EQ(view.entries[2].name, "entries.sha256");
  EXPECT_EQ(view.entries[2].file_size, 64u + 2 + std::string("empty.bin\n").size());
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(ArchiveStoreTest, HundredsOfMegabytesInBoundedMemory) {
  long before = PeakRssKiB();
  ASSERT_TRUE(store_->CopyPhoneFile("/data/app/huge.apk", "apks/huge.apk").ok());
  // Nothing near the 300 MiB of the stream is ever held. (AddressSanitizer
  // keeps freed memory in quarantine, so the figure means nothing there.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(PeakRssKiB() - before, 64 * 1024);
#else
  (void)before;
#endif
  ZipView view = Finish();
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].file_size, 300u * kMiBytes);
}

}  // namespace
}  // namespace tarnwick::acquisition
