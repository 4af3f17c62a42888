// StreamingBuffer and StreamingPuller against the phone simulator.
#include "adb/streaming_puller.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <filesystem>
#include <list>

#include <gtest/gtest.h>

#include "testing/sim_phone.h"
#include "testing/system_texts.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

using testing_support::Argv;
using testing_support::SimPhone;
using testing_support::StreamContent;
using testing_support::TempDir;

constexpr int64_t kMiBytes = 1048576;

// Streams of the simulated phone: exactly 3 MiB, one byte more, one that adb
// dies in, and a long one.
const std::string kProfile = R"({
  "description": "streams for the puller tests",
  "devices": [{"serial": "S1"}],
  "root": "root",
  "folders": ["/data/local/tmp", "/bugreports"],
  "access": {"denied": ["/proc/kmsg"], "writable": ["/"]},
  "bugreport": {"name": "report; touch pwned"},
  "streams": {
    "cat /data/app/cap.apk": {"size": 3145728},
    "cat /data/app/over.apk": {"size": 3145729},
    "cat /data/app/crash.apk": {"size": 8388608, "kill_after": 2097152},
    "cat /data/app/huge.apk": {"size": 1073741824},
    "bu backup -nocompress -all": {"size": 5000, "delay": 0.1},
    "bu backup com.android.providers.telephony": {"size": 700}
  }
})";

// The first name has a space and an apostrophe, to test quoting. /proc/kmsg exists but is denied
// by the profile, so reading it fails as refused and not as missing.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"/sdcard/a b'c.txt", "quoted name\n"},
    {"/proc/kmsg", "kernel"},
};

class StreamingPullerTest : public ::testing::Test {
 protected:
  void SetUp() override { phone_.Attach(); }
  StreamingPuller Puller(bool shell_protocol, const std::string& serial = "",
                         int64_t max_mem = 3 * kMiBytes + 5) {
    StreamingPuller puller(Client(serial), max_mem);
    puller.SetShellProtocol(shell_protocol);
    return puller;
  }
  // A client of the phone that lives as long as the test, as a puller's must.
  const ADB& Client(const std::string& serial) {
    return clients_.emplace_back(phone_.Client(serial));
  }
  // The argument vector of the last adb run.
  // The last call but the check that the phone is still there after a stream.
  Argv LastCall() const {
    std::vector<Argv> calls = phone_.Argvs();
    while (!calls.empty() && calls.back().back() == "get-state") calls.pop_back();
    return calls.empty() ? Argv{} : calls.back();
  }

  TempDir dir_;
  SimPhone phone_{dir_.path(), kProfile, kFiles};
  std::list<ADB> clients_;
};

TEST(StreamingBuffer, HoldsExactlyItsCap) {
  StreamingBuffer buffer(10);
  ASSERT_TRUE(buffer.Write("0123456"));
  ASSERT_TRUE(buffer.Write("789"));
  // Seven and three bytes fill the cap of 10 exactly, so one more must be refused, and the refused
  // write must leave the content as it was.
  auto refused = buffer.Write("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write would exceed memory limit of 10 bytes");
  EXPECT_EQ(buffer.Size(), 10);
  EXPECT_EQ(buffer.Bytes(), "0123456789");
  // Readers are independent and do not consume the content.
  for (int i = 0; i < 2; ++i) {
    support::StringWriter copy;
    // Smaller than the content on purpose, so the copy needs several reads, and the reader has to
    // keep its position between them.
    char chunk[4];
    ASSERT_TRUE(support::Copy(*buffer.Reader(), copy, chunk));
    EXPECT_EQ(copy.text(), "0123456789");
  }
  buffer.Reset();
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Bytes(), "");
  // After a reset the full cap is available again.
  EXPECT_TRUE(buffer.Write("0123456789"));
}

TEST_F(StreamingPullerTest, RunsCatThroughExecOutOrQuotedThroughShell) {
  struct Case {
    bool shell_protocol;
    std::string serial;
    Argv logged;
  };
  const Case cases[] = {
      {false, "", {"exec-out", "cat", "/sdcard/a b'c.txt"}},
      {false, "S1", {"-s", "S1", "exec-out", "cat", "/sdcard/a b'c.txt"}},
      {true, "S1", {"-s", "S1", "shell", "'cat'", "'/sdcard/a b'\\''c.txt'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.logged));
    support::StringWriter sink;
    auto pulled = Puller(c.shell_protocol, c.serial).PullToWriter("/sdcard/a b'c.txt", sink);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(sink.text(), "quoted name\n");
    EXPECT_EQ(LastCall(), c.logged);
  }
}

TEST_F(StreamingPullerTest, AsksFeaturesForTheShellProtocol) {
  StreamingPuller puller(Client("S1"), kMiBytes);
  puller.DetectShellProtocol();
  EXPECT_TRUE(puller.ShellProtocol());
  EXPECT_EQ(LastCall(), (Argv{"-s", "S1", "features"}));
}

TEST_F(StreamingPullerTest, BufferCapIsRoundedDownToWholeMiB) {
  StreamingPuller puller = Puller(true);
  // 3 * 1048576 + 5 = 3145733 bytes were asked for; the odd 5 are dropped, which leaves 3145728.
  EXPECT_EQ(puller.BufferCap(), 3 * kMiBytes);
  auto fits = puller.PullToBuffer("/data/app/cap.apk");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->Size(), 3 * kMiBytes);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(fits->Bytes() == StreamContent(3 * kMiBytes));

  // This stream is 3145729 bytes long, a single byte over the cap. The pull fails as a whole and
  // hands back no shortened buffer.
  auto over = puller.PullToBuffer("/data/app/over.apk");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "failed to pull \"/data/app/over.apk\" to buffer: write would exceed memory limit of "
            "3145728 bytes");
}

TEST_F(StreamingPullerTest, ArgumentChecks) {
  StreamingPuller puller = Puller(true);
  support::StringWriter sink;
  struct Case {
    support::Status status;
    std::string message;
  };
  const Case cases[] = {
      {puller.PullToWriter("", sink), "remote path cannot be empty"},
      {puller.BackupToWriter("", sink), "backup argument cannot be empty"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().message(), c.message);
  }
  EXPECT_EQ(puller.PullToBuffer("").error().message(), "remote path cannot be empty");
  EXPECT_EQ(puller.BackupToBuffer("").error().message(), "backup argument cannot be empty");
}

TEST_F(StreamingPullerTest, ARefusedFileFailsWithTheShellProtocol) {
  support::StringWriter sink;
  auto refused = Puller(true).PullToWriter("/proc/kmsg", sink);
  ASSERT_FALSE(refused);
  // The phone's reason comes back apart from the data, so the logs module can
  // recognise a refused file.
  EXPECT_EQ(refused.error().message(),
            "failed to pull \"/proc/kmsg\" to writer: exit status 1: cat: /proc/kmsg: Permission "
            "denied");
  EXPECT_EQ(sink.text(), "");
}

TEST_F(StreamingPullerTest, ExecOutCannotTellARefusedFileFromItsContent) {
  // What a phone without the shell protocol gives: adb exits 0 and the
  // phone's complaint arrives as the data.
  support::StringWriter sink;
  ASSERT_TRUE(Puller(false).PullToWriter("/proc/kmsg", sink));
  EXPECT_EQ(sink.text(), "cat: /proc/kmsg: Permission denied\n");
}

TEST_F(StreamingPullerTest, AdbDyingMidStreamKeepsWhatArrived) {
  for (bool shell_protocol : {true, false}) {
    support::StringWriter sink;
    auto crashed = Puller(shell_protocol).PullToWriter("/data/app/crash.apk", sink);
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().message(), "failed to pull \"/data/app/crash.apk\" to writer: " +
                                             testing_support::AdbKilledText());
    EXPECT_TRUE(sink.text() == StreamContent(2 * kMiBytes));
  }
}

// Refuses every write after the first `allowed` bytes.
class RefusingWriter final : public support::Writer {
 public:
  explicit RefusingWriter(size_t allowed) : allowed_(allowed) {}
  support::Status Write(std::string_view data) override {
    // A write that does not fit is refused whole and uses up nothing: with 10 allowed, 8 bytes
    // leave 2, then 3 bytes fail, but 2 would still pass.
    if (data.size() > allowed_) return support::Fail("disk full");
    allowed_ -= data.size();
    return {};
  }

 private:
  size_t allowed_;
};

TEST_F(StreamingPullerTest, ARefusingSinkEndsTheChildAtOnce) {
  RefusingWriter sink(4 * kMiBytes);
  auto refused = Puller(true).PullToWriter("/data/app/huge.apk", sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to pull \"/data/app/huge.apk\" to writer: disk full");
#ifndef _WIN32  // Windows children leave no zombie to reap
  // The child was reaped: nothing is left to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

TEST_F(StreamingPullerTest, Backups) {
  support::StringWriter sink;
  ASSERT_TRUE(Puller(true).BackupToWriter("-all", sink));
  EXPECT_TRUE(sink.text() == StreamContent(5000));
  EXPECT_EQ(LastCall(), (Argv{"shell", "'bu'", "'backup'", "'-nocompress'", "'-all'"}));
  auto compressed = Puller(false).BackupToBuffer("com.android.providers.telephony");
  ASSERT_TRUE(compressed) << compressed.error().message();
  EXPECT_TRUE(compressed->Bytes() == StreamContent(700));
  EXPECT_EQ(LastCall(), (Argv{"exec-out", "bu", "backup", "com.android.providers.telephony"}));
}

TEST_F(StreamingPullerTest, BugreportIsStreamedAndRemovedWithAQuotedPath) {
  for (bool shell_protocol : {true, false}) {
    support::StringWriter sink;
    auto streamed = Puller(shell_protocol).BugreportToWriter(sink);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(sink.text().starts_with("PK\x03\x04"));
    EXPECT_EQ(LastCall(), (Argv{"shell", "rm", "'/bugreports/report; touch pwned.zip'"}));
    EXPECT_TRUE(std::filesystem::is_empty(phone_.PhoneFile("/bugreports", "S1")));
    EXPECT_FALSE(std::filesystem::exists(phone_.PhoneFile("/pwned.zip", "S1")));
  }
  auto buffered = Puller(true).BugreportToBuffer();
  ASSERT_TRUE(buffered) << buffered.error().message();
  EXPECT_TRUE(buffered->Bytes().starts_with("PK\x03\x04"));
  EXPECT_TRUE(std::filesystem::is_empty(phone_.PhoneFile("/bugreports", "S1")));
}

TEST(StreamingPullerFailures, BugreportzFailureAndAFailedStreamStillCleanUp) {
  TempDir dir;
  SimPhone phone(dir.path(), R"({
    "description": "a phone whose bugreport stream breaks",
    "devices": [{"serial": "S1"}], "root": "root", "folders": ["/bugreports"],
    "bugreport": {"name": "plain"},
    "streams": {"cat /bugreports/plain.zip": {"size": 1000, "fail_after": 10, "exit": 1}}
  })");
  phone.Attach();
  const ADB adb = phone.Client("");
  StreamingPuller puller(adb, kMiBytes);
  puller.SetShellProtocol(true);
  support::StringWriter sink;
  auto broken = puller.BugreportToWriter(sink);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "failed to stream bugreport file: exit status 1");
  EXPECT_TRUE(std::filesystem::is_empty(phone.PhoneFile("/bugreports", "S1")));

  phone.UseProfile(R"({
    "description": "bugreportz refuses", "devices": [{"serial": "S1"}], "root": "root",
    "bugreport": {"fail": "dumpstate failed"}
  })");
  auto refused = puller.generateBugreport();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bugreportz failed: FAIL:dumpstate failed");
}

// Without the shell protocol the phone's complaint would arrive as the
// file's bytes: the phone is asked first, and a read it would refuse
// streams nothing at all.
TEST_F(StreamingPullerTest, AReadThePhoneRefusesWithoutTheShellProtocolStreamsNothing) {
  const struct {
    const char* path;
    support::ErrorKind kind;
  } cases[] = {
      {"/proc/kmsg", support::ErrorKind::kPermissionDenied},
      {"/nope", support::ErrorKind::kNotFound},
      {"/data/local/tmp", support::ErrorKind::kSkipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    support::StringWriter sink;
    support::Status pulled = Puller(false).PullToWriter(c.path, sink, ReadLimits{});
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(support::HasKind(pulled.error(), c.kind)) << pulled.error().message();
    EXPECT_EQ(sink.text(), "");
  }
  support::StringWriter sink;
  ASSERT_TRUE(Puller(false).PullToWriter("/sdcard/a b'c.txt", sink, ReadLimits{}));
  EXPECT_EQ(sink.text(), "quoted name\n");
}

// Debian's adb ends a stream whose connection closed half-way with status
// 0 and nothing on standard error: only the phone's state afterwards tells
// the cut copy from a whole one.
TEST(StreamingPullerThroughRealAdb, AStreamCutByAClosedConnectionIsNoCopy) {
  if (const auto missing = SimPhone::RealAdbMissing()) GTEST_SKIP() << *missing;
  const std::string profile = R"({
    "description": "a phone whose connection closes during a stream",
    "devices": [{"serial": "C1"}],
    "streams": {"cat /data/app/cut.apk": {"size": 8388608, "fail_after": 3145728}}
  })";
  for (bool shell_protocol : {false, true}) {
    SCOPED_TRACE(shell_protocol ? "shell protocol" : "exec-out");
    TempDir dir;
    SimPhone phone(dir.path(), profile, {}, SimPhone::Adb::kReal);
    phone.Attach();
    const ADB adb = phone.Client();
    StreamingPuller puller(adb, 16 * kMiBytes);
    puller.SetShellProtocol(shell_protocol);
    support::StringWriter sink;
    support::Status pulled = puller.PullToWriter("/data/app/cut.apk", sink);
    ASSERT_FALSE(pulled) << sink.text().size() << " bytes taken as whole";
    EXPECT_LE(sink.text().size(), 3145728u);
  }
}

TEST(StreamingPullerFailures, ABugreportzAnswerOutsideItsFoldersIsNeitherCopiedNorRemoved) {
  TempDir dir;
  SimPhone phone(dir.path(), R"({
    "description": "bugreportz names a file of the phone's user",
    "devices": [{"serial": "S1"}], "root": "root", "access": {"writable": ["/"]},
    "make_files": [{"path": "/sdcard/Download/keep-me.txt", "content": "mine"}],
    "commands": {"bugreportz": "OK:/sdcard/Download/keep-me.txt\n"}
  })");
  phone.Attach();
  const ADB adb = phone.Client("");
  StreamingPuller puller(adb, kMiBytes);
  puller.SetShellProtocol(true);
  support::StringWriter sink;
  auto refused = puller.BugreportToWriter(sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "bugreportz named a file outside the phone's bugreport folders: "
            "\"/sdcard/Download/keep-me.txt\"");
  EXPECT_EQ(sink.text(), "");
  const std::vector<Argv> calls = phone.Argvs();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (Argv{"shell", "bugreportz"}));
  EXPECT_TRUE(std::filesystem::exists(phone.PhoneFile("/sdcard/Download/keep-me.txt", "S1")));
}

}  // namespace
}  // namespace tarnwick::adb
