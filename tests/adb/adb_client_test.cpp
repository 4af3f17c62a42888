// The adb client against the phone simulator: the exact argument vectors,
// device listing and selection, and the operations' error texts.
#include "adb/adb.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/links.h"
#include "testing/log_capture.h"
#include "testing/relayed_path.h"
#include "testing/sim_phone.h"
#include "testing/temp_dir.h"

namespace tarnwick::adb {
namespace {

using testing::ElementsAre;
using testing_support::Argv;
using testing_support::ReadFile;
using testing_support::RelayedHostPath;
using testing_support::SimPhone;
using testing_support::TempDir;
using testing_support::WriteFile;

// The pixel phone of the test's own, the process pointed at it, and the
// working folder in the test's folder (backup and bugreport write there).
class AdbClientTest : public testing::Test {
 protected:
  // The old working folder has to be saved before it is changed. TearDown goes back to it while
  // dir_ still exists, since gtest destroys the fixture's members after TearDown.
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    phone_.Attach();
  }
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }
  // A fresh phone of its own whose `adb devices` prints `output`.
  void DevicesPrint(const std::string& output) {
    // The text goes into a JSON string, so newline, carriage return, tab and double quote become
    // two-character escapes. Other characters pass unchanged, which means output must hold no
    // backslash or other control character.
    std::string escaped;
    for (char c : output) {
      if (c == '\n')
        escaped += "\\n";
      else if (c == '\r')
        escaped += "\\r";
      else if (c == '\t')
        escaped += "\\t";
      else if (c == '"')
        escaped += "\\\"";
      else
        escaped += c;
    }
    phone_.UseProfile(
        "{\"description\": \"devices output\", \"devices\": [],"
        " \"adb\": {\"devices\": {\"stdout\": \"" +
        escaped + "\"}}}");
  }
  ADB Client(const std::string& serial = "") { return phone_.Client(serial); }
  // The calls since the last Calls().
  std::vector<Argv> Calls() {
    // Reading also clears the record, so a check sees just the calls made since the one before.
    // The copy is taken before ForgetCalls empties it.
    std::vector<Argv> calls = phone_.Argvs();
    phone_.ForgetCalls();
    return calls;
  }

  // Declaration order matters: phone_ is built from dir_.path(), so dir_ must come first, and it
  // is destroyed last.
  TempDir dir_;
  SimPhone phone_{dir_.path()};
  std::filesystem::path saved_cwd_;
};

// ElementsAre matches the whole list, so an extra child fails the check as much as a wrong
// argument does. Results are cast to void where just the call matters.
TEST_F(AdbClientTest, EveryOperationRunsItsArgumentVector) {
  for (const std::string serial : {"", "3C291FDJH009TX"}) {
    SCOPED_TRACE(serial);
    ADB adb = Client(serial);
    Argv s = serial.empty() ? Argv{} : Argv{"-s", serial};
    // Puts the serial in front of a command's own words: version alone becomes -s, 3C291FDJH009TX,
    // version when there is a serial, and stays version when there is none.
    auto with = [&](Argv rest) {
      Argv full = s;
      full.insert(full.end(), rest.begin(), rest.end());
      return full;
    };
    (void)adb.Exec({"version"});
    EXPECT_THAT(Calls(), ElementsAre(with({"version"})));
    EXPECT_EQ(adb.Shell({"getprop", "ro.product.cpu.abi"}).text, "arm64-v8a");
    EXPECT_THAT(Calls(), ElementsAre(with({"shell", "getprop", "ro.product.cpu.abi"})));
    EXPECT_EQ(adb.GetState().value_or("?"), "device");
    EXPECT_THAT(Calls(), ElementsAre(with({"get-state"})));
    (void)adb.Pull("/sdcard/x y", (dir_ / "x"));
    // The space in the phone's path needs no quoting: pull hands the path over as one argument and
    // no phone shell parses it, unlike in FileExists below.
    EXPECT_THAT(Calls(), ElementsAre(with({"pull", "/sdcard/x y", RelayedHostPath(dir_ / "x")})));
    WriteFile(dir_ / "up", "u");
    (void)adb.Push((dir_ / "up"), "/data/local/tmp/up");
    EXPECT_THAT(Calls(),
                ElementsAre(with({"push", RelayedHostPath(dir_ / "up"), "/data/local/tmp/up"})));
    (void)adb.Backup("-all");
    EXPECT_THAT(Calls(), ElementsAre(with({"backup", "-nocompress", "-all"})));
    (void)adb.OpenIntrusionLogsScreen();
    EXPECT_THAT(Calls(), ElementsAre(with({"shell", "am", "start", "-n",
                                           "com.google.android.gms/.intrusiondetection.ui."
                                           "retrieval.IntrusionDetectionRetrievalActivity"})));
    (void)adb.FileExists("/sdcard/it's here");
    // The phone's shell gets the words joined by spaces, so the path must be quoted: the single
    // quote closes the string, stands escaped, and opens it again. The shell reads [ -f
    // '/sdcard/it'\''s here' ] || echo 1, which prints 1 unless the path is a regular file.
    EXPECT_THAT(Calls(),
                ElementsAre(with({"shell", "[", "-f", "'/sdcard/it'\\''s here'", "] || echo 1"})));
    // Never with the serial.
    (void)adb.Devices();
    (void)adb.KillServer();
    EXPECT_THAT(Calls(), ElementsAre(Argv{"devices"}, Argv{"kill-server"}));
  }
}

TEST_F(AdbClientTest, PullRefusesALinkPlantedAtTheLocalName) {
  ADB adb = Client("");
  WriteFile(dir_ / "outside", "evidence elsewhere");
  if (!testing_support::MakeLink(dir_ / "outside", dir_ / "base.apk")) {
    GTEST_SKIP() << "this system makes no symbolic link here";
  }
  CommandOutput out = adb.Pull("/data/app/base.apk", dir_ / "base.apk");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message(), dir_ / "base.apk" + ": symbolic link not followed");
  // No adb child was started: the link is refused before adb could write through it.
  EXPECT_THAT(Calls(), ElementsAre());
  EXPECT_EQ(ReadFile(dir_ / "outside"), "evidence elsewhere");
}

TEST_F(AdbClientTest, BugreportRunsWithTheSerialFirst) {
  ADB adb = Client("3C291FDJH009TX");
  (void)adb.Bugreport();
  EXPECT_THAT(Calls(), ElementsAre(Argv{"-s", "3C291FDJH009TX", "bugreport", "bugreport.zip"}));
}

TEST_F(AdbClientTest, FileExistsIsTrueOnlyForARegularFile) {
  ADB adb = Client();
  // Quoted as one word: a space and a single quote stay part of the path.
  WriteFile(dir_ / "odd", "x");
  ASSERT_TRUE(adb.Push((dir_ / "odd"), "/data/local/tmp/it's a file").ok());
  EXPECT_EQ(adb.FileExists("/data/local/tmp/it's a file"), true);
  EXPECT_EQ(adb.FileExists("/data/local/tmp/it's"), false);
  EXPECT_EQ(adb.FileExists("/data/local/tmp"), false);
  // Inside single quotes the phone's shell does not expand $(...), so this is merely the name of a
  // file that does not exist.
  EXPECT_EQ(adb.FileExists("/data/local/tmp/$(reboot)"), false);
  // An unreachable phone gives an error, not false, so a caller can't take it for a missing file.
  ADB broken = Client("NO-SUCH-SERIAL");
  auto failed = broken.FileExists("/data/local/tmp");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 1: error: device 'NO-SUCH-SERIAL' not found");
}

TEST_F(AdbClientTest, ShellKeepsItsTrimmedTextWhenTheCommandFails) {
  ADB adb = Client();
  // The command prints and then exits with 3 without a word on standard error, so the error holds
  // just the status, with no reason after a colon.
  CommandOutput out = adb.Shell({"echo '  partial  '; exit 3"});
  EXPECT_EQ(out.text, "partial");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message(), "exit status 3");
}

// adb's file transfers print their errors on standard output; the reason
// reaches the error as it does from standard error for other commands.
TEST_F(AdbClientTest, TransfersCarryAdbsReasonFromStandardOutput) {
  ADB adb = Client("GONE");
  WriteFile(dir_ / "up", "u");
  const std::string reason = "adb: error: failed to get feature set: device 'GONE' not found";
  for (const CommandOutput& out :
       {adb.Push(dir_ / "up", "/data/local/tmp/up"), adb.Pull("/sdcard/x", dir_ / "x")}) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status.error().message(), "exit status 1: " + reason);
    // Unlike Shell's, the text of a transfer is not trimmed: the newline stays here but is gone
    // from the error message.
    EXPECT_EQ(out.text, reason + "\n");
  }
}

TEST(SaysPhoneGone, AdbsWordsForADeviceItCannotReach) {
  struct Case {
    const char* reason;
    bool gone;
  };
  // The words count in adb's own message, at its start or after its "failed to get feature set".
  // The find line holds "device offline" too, but as part of a path on the phone, so it must be
  // false. "More than one device" means that a choice is missing, not the phone.
  const Case cases[] = {
      {"error: no devices/emulators found", true},
      {"error: device offline", true},
      {"error: device '3C291FDJH009TX' not found", true},
      {"error: device unauthorized.", true},
      {"error: device still authorizing", true},
      {"adb: error: failed to get feature set: no devices/emulators found", true},
      {"adb: error: failed to get feature set: device 'X' not found", true},
      {"error: more than one device/emulator", false},
      {"adb: error: failed to stat remote object '/x': No such file or directory", false},
      {"cat: /x: No such file or directory", false},
      {"find: /sdcard/error: device offline: Permission denied", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SaysPhoneGone(c.reason), c.gone) << c.reason;
}

// adb's reason gives the error its kind, so callers decide without reading
// the message.
TEST_F(AdbClientTest, AdbsReasonSetsTheKindOfTheError) {
  struct Case {
    const char* name;
    CommandOutput out;
    support::ErrorKind want;
  };
  // The commands run while the table is built, so the loop just examines their results.
  const Case cases[] = {
      {"phone gone", Client("GONE").Shell({"true"}), support::ErrorKind::kPhoneLost},
      {"access refused", Client().Shell({"echo 'cat: /x: Permission denied' >&2; exit 1"}),
       support::ErrorKind::kPermissionDenied},
      {"other failure", Client().Shell({"echo 'cat: /x: No such file' >&2; exit 1"}),
       support::ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.out.ok());
    EXPECT_EQ(c.out.status.error().kind(), c.want) << c.out.status.error().message();
  }
  ADB gone = Client("GONE");
  LostPhoneWatch watch(gone);
  EXPECT_FALSE(gone.Shell({"true"}).ok());
  ASSERT_TRUE(watch.Lost().has_value());
  EXPECT_EQ(watch.Lost()->kind(), support::ErrorKind::kPhoneLost);
}

// Once adb said the phone is gone, later commands of the watched client fail
// at once without running adb, until the watch ends, also when the phone
// came back meanwhile; an ordinary failure of a phone command changes
// nothing, and other clients are not watched.
TEST_F(AdbClientTest, AWatchFailsTheCommandsLeftOnceThePhoneIsGone) {
  ADB present = Client();
  {
    // The watch lasts as long as this block: the state it sets on present is gone once it is
    // destroyed at the closing brace.
    LostPhoneWatch watch(present);
    // A command that fails on a reachable phone, here with no reason from adb, is not a loss, and
    // the next command still runs.
    EXPECT_FALSE(present.Shell({"false"}).ok());
    EXPECT_FALSE(watch.Lost().has_value());
    ASSERT_TRUE(present.Shell({"true"}).ok());

    present.Serial = "GONE";  // the phone it addresses leaves, and comes back
    EXPECT_FALSE(present.Shell({"true"}).ok());
    // The phone is reachable again from here, so the failures of present further down come from
    // the watch, not from adb.
    present.Serial = "";
    ADB other = Client();
    EXPECT_TRUE(other.Shell({"true"}).ok());
    EXPECT_FALSE(other.PhoneLost().has_value());
    Calls();  // forget the calls so far
    // The text keeps the reason of the first loss and still names GONE, although present.Serial is
    // empty by now.
    const std::string lost = "the phone was lost: error: device 'GONE' not found";
    ASSERT_TRUE(watch.Lost().has_value());
    EXPECT_EQ(watch.Lost()->message(), lost);
    EXPECT_EQ(present.PhoneLost()->message(), lost);
    CommandOutput shell = present.Shell({"echo", "hi"});
    EXPECT_EQ(shell.status.error().message(), lost);
    EXPECT_EQ(shell.text, "");
    support::StringWriter sink;
    EXPECT_EQ(present.ExecStream({"exec-out", "echo"}, sink).error().message(), lost);
    EXPECT_EQ(present.Bugreport().error().message(), lost);
    EXPECT_THAT(Calls(), ElementsAre());
  }
  EXPECT_FALSE(present.PhoneLost().has_value());
  EXPECT_EQ(present.Shell({"echo", "hi"}).text, "hi");
  // Without a watch a gone phone is only the command's failure.
  present.Serial = "GONE";
  // The failure leaves no mark behind: with the serial cleared, the next command succeeds.
  EXPECT_FALSE(present.Shell({"true"}).ok());
  present.Serial = "";
  EXPECT_TRUE(present.Shell({"true"}).ok());
}

TEST_F(AdbClientTest, DevicesParsesTabSeparatedLinesOnly) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> serials;
  };
  // A line counts when it holds exactly one tab; the part before it, trimmed, is the serial. So
  // the header, blank lines and the daemon notice drop out, X with its two tabs is skipped, and in
  // the last case the carriage return sits in the state half and W stays whole.
  const Case cases[] = {
      {"header only", "List of devices attached\n\n", {}},
      {"one device", "List of devices attached\nABC\tdevice\n\n", {"ABC"}},
      {"states are not examined",
       "List of devices attached\nA\tunauthorized\nB\toffline\n",
       {"A", "B"}},
      {"serial trimmed", "List of devices attached\n  C1 \tdevice\n", {"C1"}},
      {"two tabs ignored", "List of devices attached\nX\tdevice\textra\nY\tdevice\n", {"Y"}},
      {"notice without tab ignored",
       "* daemon not running; starting now at tcp:5037\nList of devices attached\nZ\tdevice\n",
       {"Z"}},
      {"carriage returns", "List of devices attached\r\nW\tdevice\r\n", {"W"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevicesPrint(c.output);
    auto serials = Client().Devices();
    ASSERT_TRUE(serials.has_value());
    EXPECT_EQ(*serials, c.serials);
  }
}

TEST_F(AdbClientTest, SetSerialRules) {
  struct Case {
    const char* name;
    std::string devices;
    // The client's serial before the call; a request that is not found has to leave it alone, as
    // OLD with CCC shows.
    std::string previous;
    std::string requested;
    std::string result;  // selected serial, or the error text
    bool ok;
    std::string serial_after;
  };
  const std::string two = "List of devices attached\nAAA111\tdevice\nBBB222\tdevice\n";
  // A request is trimmed and compared without regard to case, and the listed spelling is stored: "
  // bbb222 " selects BBB222. An exact match goes first: with abc listed before ABC, taking the
  // first match in either case would select abc. With one device and no request the serial is
  // cleared, so OLD becomes empty and adb runs without -s.
  const Case cases[] = {
      {"none listed", "List of devices attached\n", "", "", "no devices detected over ADB", false,
       ""},
      {"single device, no request", "List of devices attached\nAAA111\tdevice\n", "OLD", "", "",
       true, ""},
      {"two devices, no request", two, "", "",
       "multiple devices connected, please stop Tarnwick and provide a serial number", false, ""},
      {"requested in other case: the listed spelling", two, "", " bbb222 ", "BBB222", true,
       "BBB222"},
      {"exact spelling wins over other case",
       "List of devices attached\nabc\tdevice\nABC\tdevice\n", "", "ABC", "ABC", true, "ABC"},
      {"requested but missing", two, "OLD", "CCC", "serial CCC not found in the device list", false,
       "OLD"},
      {"unauthorized is selectable", "List of devices attached\nU1\tunauthorized\n", "", "U1", "U1",
       true, "U1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevicesPrint(c.devices);
    ADB adb = Client(c.previous);
    auto selected = adb.SetSerial(c.requested);
    ASSERT_EQ(selected.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *selected : selected.error().message(), c.result);
    EXPECT_EQ(adb.Serial, c.serial_after);
  }
}

TEST_F(AdbClientTest, DevicesFailureIsWrapped) {
  phone_.UseProfile("adb-broken.json");
  auto serials = Client().Devices();
  ASSERT_FALSE(serials.has_value());
  EXPECT_EQ(serials.error().message(),
            "failed to use the adb executable: exit status 1: * failed to start daemon");
  ASSERT_NE(serials.error().cause(), nullptr);
  EXPECT_EQ(serials.error().cause()->message(), "exit status 1: * failed to start daemon");
}

TEST_F(AdbClientTest, BackupFailureCarriesTheCombinedOutput) {
  ADB adb = Client("GONE");
  auto backup = adb.Backup("-all");
  ASSERT_FALSE(backup.has_value());
  EXPECT_THAT(backup.error().message(), testing::StartsWith("exit status 1: "));
  EXPECT_THAT(backup.error().message(), testing::HasSubstr("GONE"));
  ASSERT_NE(backup.error().cause(), nullptr);
  // The cause is the bare status and adb's output is added in the outer message, unlike in
  // Devices, whose cause carries adb's words too.
  EXPECT_EQ(backup.error().cause()->message(), "exit status 1");
}

// The log shows everything done to the phone: one record per child, with
// what the investigator needs to check it later.
TEST_F(AdbClientTest, EveryChildLeavesOneRecordOfWhatItDidAndPrinted) {
  // Set up before the first command, as the records below must match the three children exactly.
  testing_support::LogCapture log;
  ADB adb = Client();
  CommandOutput shell = adb.Shell({"echo", "hi"});
  ASSERT_TRUE(shell.ok());
  support::StringWriter sink;
  ASSERT_TRUE(adb.ExecStream({"exec-out", "echo", "streamed"}, sink));
  CommandOutput failed = Client("NO-SUCH-SERIAL").Exec({"shell", "true"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status.error().message(),
            "exit status 1: error: device 'NO-SUCH-SERIAL' not found");
  EXPECT_EQ(failed.text, "");  // adb's standard error is never part of a result

  const std::string adb_path = "\"" + std::string(testing_support::kSimulatorAdb) + "\"";
  // The running time differs from run to run, so the lines are matched as regular expressions:
  // digits, a dot and three decimals.
  const std::string duration = R"(, \d+\.\d{3} s, )";
  // sha256("hi\n"), sha256("streamed\n"), sha256("")
  const std::vector<std::string> want = {
      R"(\[DEBUG\] adb child )" + adb_path + R"( "shell" "echo" "hi": exit status 0)" + duration +
          "3 bytes on standard output, SHA-256 "
          "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4",
      R"(\[DEBUG\] adb child )" + adb_path + R"( "exec-out" "echo" "streamed": exit status 0)" +
          duration +
          "9 bytes on standard output, SHA-256 "
          "d61963faab0bc50062ce03ab42694ab0f7c50dd8bafbb62aa4cbbde3daa804f0",
      R"(\[DEBUG\] adb child )" + adb_path +
          R"( "-s" "NO-SUCH-SERIAL" "shell" "true": exit status 1: error: device 'NO-SUCH-SERIAL' not found)" +
          duration +
          "0 bytes on standard output, SHA-256 "
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  };
  // Bytes are counted as adb printed them: "hi" and its newline make 3, though Shell trims its
  // text, and "streamed" with its newline makes 9. The failed child has 0, as its message went to
  // standard error.
  std::vector<std::string> lines = log.AllLines();
  ASSERT_EQ(lines.size(), want.size()) << testing::PrintToString(lines);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i] << "\n" << want[i];
  }
  EXPECT_EQ(sink.text(), "streamed\n");
}

// The same operations through Debian's adb, with an adb server of the
// phone's own, reach the phone and read adb's answers alike.
TEST(AdbClientThroughRealAdb, OperationsReachThePhone) {
  if (const auto missing = SimPhone::RealAdbMissing()) GTEST_SKIP() << *missing;
  TempDir dir;
  SimPhone phone(dir.path(), "pixel.json", {}, SimPhone::Adb::kReal);
  phone.Attach();
  ASSERT_THAT(phone.Serial(), testing::StartsWith("127.0.0.1:"));
  const ADB adb = phone.Client();
  // No serial was passed to Client, yet the client has the phone's own, so its commands address
  // this phone on the server.
  EXPECT_EQ(adb.Serial, phone.Serial());
  EXPECT_EQ(adb.Shell({"getprop", "ro.product.cpu.abi"}).text, "arm64-v8a");
  EXPECT_EQ(adb.GetState().value_or("?"), "device");
  // The name on the phone holds a space and a single quote. Push and pull hand it over as it is,
  // FileExists sends it through the phone's shell, and the bytes must come back unchanged.
  WriteFile(dir / "up", "it's here\n");
  ASSERT_TRUE(adb.Push(dir / "up", "/data/local/tmp/it's up").ok());
  EXPECT_EQ(adb.FileExists("/data/local/tmp/it's up"), true);
  ASSERT_TRUE(adb.Pull("/data/local/tmp/it's up", dir / "down").ok());
  EXPECT_EQ(ReadFile(dir / "down"), "it's here\n");
  CommandOutput failed = adb.Shell({"echo '  partial  '; exit 3"});
  EXPECT_EQ(failed.text, "partial");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status.error().message(), "exit status 3");
  // Evidence from the phone's side: the getprop service was opened there, so the answer did not
  // come from adb alone.
  EXPECT_THAT(phone.OpenedServices(),
              testing::Contains(testing::HasSubstr(":getprop ro.product.cpu.abi")));
}

}  // namespace
}  // namespace tarnwick::adb
