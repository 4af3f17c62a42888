// The Acquisition's streaming transfers, from the phone simulator into a real
// encrypted archive that age and python3's zipfile then read back.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/streaming_puller.h"
#include "testing/archive_tools.h"
#include "testing/sim_phone.h"

namespace tarnwick::acquisition {
namespace {

using namespace testing_archive;
using testing_support::SimPhone;
using testing_support::StreamContent;

// Drives an Acquisition in streaming mode against a simulated phone and checks what ends up in a
// real age-encrypted zip. The fixture joins the phone, a writer and a puller with a 3 MiB memory
// limit; tests stream APKs, backups and a bug report, then call Finish to close, decrypt and list
// the archive. Contents are compared by hash with what the simulator generates for a given size.
// Failed transfers are followed into the archive too, since a direct stream leaves its entry
// behind while a buffered one leaves none.
constexpr int64_t kMiBytes = 1048576;
constexpr std::string_view kUuid = "5d0c1f0e-3b7a-4f38-9a51-6e2f0c9d7a14";

// The sizes are chosen around the puller's limit of 3 * 1048576 = 3145728 bytes: over.apk is one
// byte more, big.apk is 20 MiB and huge.apk 300 MiB. The full backup is cut off after 4 of its 6
// MiB.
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

// The order in SetUp matters: the key file is written before the writer is created for that
// directory. A test makes its transfers first and calls Finish once, at the end.
class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3");
    phone_.Attach();
    id_ = MakeAgeIdentity(dir_);
    WriteFile(dir_ / "key.txt", id_.recipient + "\n");
    auto writer = NewEncryptedZipWriter(kUuid, dir_.path());
    ASSERT_TRUE(writer) << writer.error().message();
    acq_.StreamingMode = true;
    acq_.EncryptedWriter = std::move(*writer);
    // The last argument is the memory limit that buffered pulls run into; direct streams may be
    // far larger.
    acq_.StreamingPuller =
        std::make_unique<StreamingPuller>(testing_support::kSimulatorAdb, "", 3 * kMiBytes);
    acq_.StreamingPuller->SetShellProtocol(true);
  }
  // Closes the archive, decrypts it and returns python3's view of the zip.
  ZipView Finish() {
    // The archive has to be closed before it is decrypted, since nothing can be added or completed
    // afterwards. The writer stays in place to give its output path.
    EXPECT_TRUE(acq_.EncryptedWriter->Close());
    std::string zip = dir_ / "out.zip";
    CommandResult r = AgeDecrypt(id_, acq_.EncryptedWriter->GetOutputPath(), zip);
    EXPECT_EQ(r.status, 0) << r.output;
    ZipView view = ReadZipView(zip);
    EXPECT_TRUE(view.ok) << view.raw;
    EXPECT_EQ(view.bad_entry, "");
    return view;
  }

  TempDir dir_;
  // Initialized from dir_, so it must be declared after it.
  SimPhone phone_{dir_.path(), kProfile};
  AgeIdentity id_;
  Acquisition acq_;
};

// Uses a bare Acquisition without phone or tools. The arguments are empty as well, so the messages
// show that the mode is checked first.
TEST(StreamingModeCheck, NamesWhatIsMissingBeforeLookingAtArguments) {
  Acquisition acq;
  EXPECT_EQ(acq.StreamAPKToZip("", "").error().message(), "streaming mode not enabled");
  EXPECT_EQ(acq.StreamBackupToZip("", "").error().message(), "streaming mode not enabled");
  EXPECT_EQ(acq.StreamBugreportToZip("").error().message(), "streaming mode not enabled");
  acq.StreamingMode = true;
  // The puller is missing too, but the writer is reported first.
  EXPECT_EQ(acq.validateStreamingMode().error().message(), "encrypted writer not initialized");
}

TEST_F(StreamingTest, ArgumentChecks) {
  // Takes the puller out for one check. It has to go back before the argument checks, which are
  // reached only when the streaming setup is complete.
  auto no_puller = std::move(acq_.StreamingPuller);
  EXPECT_EQ(acq_.validateStreamingMode().error().message(), "streaming puller not initialized");
  acq_.StreamingPuller = std::move(no_puller);
  EXPECT_EQ(acq_.StreamAPKToZip("", "a").error().message(), "remote path cannot be empty");
  EXPECT_EQ(acq_.StreamAPKToZip("/a", "").error().message(), "zip path cannot be empty");
  EXPECT_EQ(acq_.StreamBackupToZip("", "a").error().message(), "backup argument cannot be empty");
  EXPECT_EQ(acq_.StreamBackupToZip("-all", "").error().message(), "zip path cannot be empty");
  EXPECT_EQ(acq_.StreamBugreportToZip("").error().message(), "zip path cannot be empty");
}

TEST_F(StreamingTest, ApksStreamStraightIntoTheirEntriesWhateverTheirSize) {
  // 20 MiB through a puller whose buffers hold 3 MiB: no buffer is involved.
  ASSERT_TRUE(acq_.StreamAPKToZip("/data/app/big.apk", "apks/big.apk"));
  // The entry is already open when the phone refuses, so the failed pull still leaves an empty
  // entry, checked at the end.
  auto refused = acq_.StreamAPKToZip("/data/app/refused.apk", "apks/refused.apk");
  ASSERT_FALSE(refused);
  // The phone's status (and its reason, where adb reports it) is the failure.
  EXPECT_TRUE(refused.error().message().starts_with(
      "failed to pull APK \"/data/app/refused.apk\": failed to pull "
      "\"/data/app/refused.apk\" to writer: exit status 1"))
      << refused.error().message();
  // The name is rejected before an entry is made, so this call adds nothing and the archive has
  // two entries, not three.
  auto unsafe = acq_.StreamAPKToZip("/data/app/small.apk", "../small.apk");
  EXPECT_EQ(unsafe.error().message(),
            "failed to add APK \"/data/app/small.apk\" to encrypted zip: unsafe zip entry name: "
            "\"../small.apk\"");
  ZipView view = Finish();
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].name, "apks/big.apk");
  EXPECT_EQ(view.entries[0].sha256, Sha256Hex(StreamContent(20 * kMiBytes)));
  EXPECT_EQ(view.entries[1].name, "apks/refused.apk");
  EXPECT_EQ(view.entries[1].file_size, 0u);
}

TEST_F(StreamingTest, AProcessingOperationReadsTheWholeApkFirst) {
  std::string seen;
  // With a processing operation the APK is buffered first. This one reads its input to the end,
  // yet the entry must hold all 3000 bytes, so draining the reader must not use up what is
  // archived.
  auto ok = acq_.StreamAPKToZip("/data/app/small.apk", "apks/small.apk",
                                [&](support::Reader& apk) -> support::Status {
                                  support::StringWriter copy;
                                  char chunk[512];
                                  if (auto s = support::Copy(apk, copy, chunk); !s) return s;
                                  seen = copy.text();
                                  return {};
                                });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(seen, StreamContent(3000));

  auto rejecting = [](support::Reader&) -> support::Status { return support::Fail("bad APK"); };
  EXPECT_EQ(
      acq_.StreamAPKToZip("/data/app/small.apk", "apks/rejected.apk", rejecting).error().message(),
      "failed to process APK \"/data/app/small.apk\": bad APK");
  // One byte over the limit fails the pull, so the operation never runs and the error is not "bad
  // APK".
  EXPECT_EQ(acq_.StreamAPKToZip("/data/app/over.apk", "apks/over.apk", rejecting).error().message(),
            "failed to pull APK \"/data/app/over.apk\": failed to pull \"/data/app/over.apk\" to "
            "buffer: write would exceed memory limit of 3145728 bytes");
  ZipView view = Finish();
  // Neither the rejected nor the oversized APK has an entry, since a buffered APK enters the
  // archive only after it was processed successfully.
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].name, "apks/small.apk");
  EXPECT_EQ(view.entries[0].sha256, Sha256Hex(StreamContent(3000)));
}

TEST_F(StreamingTest, AdbDyingInABackupKeepsWhatArrivedAndTheArchiveCloses) {
  auto killed = acq_.StreamBackupToZip("-all", "backup.ab");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(),
            "failed to stream backup \"-all\" to zip: failed to create backup \"-all\" to writer: "
            "signal: killed");
  // Streaming on after the killed backup shows that the broken entry did not spoil the writer.
  ASSERT_TRUE(acq_.StreamBackupToZip("com.android.providers.telephony", "sms/backup.ab"));
  ASSERT_TRUE(acq_.StreamBugreportToZip("bugreport.zip"));
  ZipView view = Finish();
  ASSERT_EQ(view.entries.size(), 3u);
  EXPECT_EQ(view.entries[0].name, "backup.ab");
  // The entry holds exactly the 4 MiB that arrived before the kill, not the 6 MiB announced.
  EXPECT_EQ(view.entries[0].sha256, Sha256Hex(StreamContent(4 * kMiBytes)));
  EXPECT_EQ(view.entries[1].sha256, Sha256Hex(StreamContent(5000)));
  EXPECT_EQ(view.entries[2].name, "bugreport.zip");
  // The profile sets no size for the bug report, so only its presence is checked.
  EXPECT_GT(view.entries[2].file_size, 0u);
}

// Linux reports this in KiB. It is a high-water mark that never falls, so only its growth between
// two readings says something about a transfer.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(StreamingTest, HundredsOfMegabytesInBoundedMemory) {
  long before = PeakRssKiB();
  ASSERT_TRUE(acq_.StreamAPKToZip("/data/app/huge.apk", "apks/huge.apk"));
  // Nothing near the 300 MiB of the stream is ever held. (AddressSanitizer
  // keeps freed memory in quarantine, so the figure means nothing there.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(PeakRssKiB() - before, 64 * 1024);
#else
  (void)before;
#endif
  // Called after the memory check, so that reading the archive back does not count towards the
  // peak.
  ZipView view = Finish();
  ASSERT_EQ(view.entries.size(), 1u);
  // 300 * 1048576 is 314572800, the size in the profile; no hash is compared here, which would
  // mean building the whole content in memory.
  EXPECT_EQ(view.entries[0].file_size, 300u * kMiBytes);
}

}  // namespace
}  // namespace tarnwick::acquisition
