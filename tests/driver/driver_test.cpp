// The executable from banner to device selection, against the phone simulator.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::AdbCall;
using testing_support::Called;
using testing_support::Lines;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SimulatedRun;

// Counts occurrences of needle. The search resumes one character after the last match, so
// overlapping matches count too: "aa" in "aaa" gives 2. The retry tests use it to tell how many
// rounds printed a message.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Start of the banner's last text line. It serves both as an expected prefix and as the anchor
// from which the tests find where the banner ends.
const std::string kBannerTitle = "\t\ttarnwick - ";
// With the phone builds on, the list is "collector_arm, collector_arm64,
// collector_x86, collector_x86_64".
const std::string kVersionLines =
    "Tarnwick version: 1.8.3\nCarried collector builds: " TARNWICK_CARRIED_COLLECTORS "\n";

TEST(DriverTest, BannerComesFirstAndHasSixLinesOf52Characters) {
  SimulatedRun run;
  RunResult r = run.Run({"-version"});
  std::vector<std::string> lines = Lines(r.out);
  // Fatal on purpose: the checks below index up to lines[8], which would be out of range in a
  // shorter output.
  ASSERT_GE(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "");
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_THAT(lines[i], StartsWith("\t"));
    EXPECT_EQ(lines[i].size(), 53u);  // the tab and 52 characters
  }
  EXPECT_THAT(lines[7], StartsWith(kBannerTitle));
  EXPECT_EQ(lines[8], "");
}

// Each row gets a run of its own. Standard output is cut after the banner and compared with
// out_tail, standard error is matched by its beginning, and the simulator's record must show no
// adb call.
TEST(DriverTest, InformationalOptionsAndOptionErrorsNeverRunAdb) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_tail;  // what follows the banner on standard output
    std::string err_head;
  };
  const Case cases[] = {
      {"version", {"-version"}, 0, kVersionLines, ""},
      {"version wins over list", {"-l", "--version"}, 0, kVersionLines, ""},
      {"list",
       {"-list"},
       0,
       "List of modules:\n- backup\n- intrusion_logs\n- packages\n- getprop\n- dumpsys\n"
       "- processes\n- services\n- bugreport\n- files\n- settings\n- selinux\n- environment\n"
       "- root_binaries\n- mounts\n- logcat\n- logs\n- temp\n",
       ""},
      {"help", {"-h"}, 0, "Usage of tarnwick:\n  -c string\n", ""},
      {"long help", {"--help", "-v"}, 0, "Usage of tarnwick:\n", ""},
      {"stray word", {"getprop"}, 2, "", "unexpected argument: \"getprop\"\nUsage of tarnwick:\n"},
      {"stray word after options",
       {"-v", "-m", "getprop", "now"},
       2,
       "",
       "unexpected argument: \"now\"\nUsage of tarnwick:\n"},
      {"word after --", {"--", "x"}, 2, "", "unexpected argument: \"x\"\nUsage of tarnwick:\n"},
      {"unknown option", {"-x"}, 2, "", "flag provided but not defined: -x\nUsage of tarnwick:\n"},
      {"missing value",
       {"-serial"},
       2,
       "",
       "flag needs an argument: -serial\nUsage of tarnwick:\n"},
      {"bad switch value",
       {"-v=yes"},
       2,
       "",
       "invalid boolean value \"yes\" for -v: parse error\nUsage of tarnwick:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run;
    RunResult r = run.Run(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    size_t title = r.out.find(kBannerTitle);
    ASSERT_NE(title, std::string::npos) << r.out;
    // The banner ends with the title line and a blank line, so the first "\n\n" after the title
    // marks its end and the 2 skips both newlines. With "-version" the tail then begins at
    // "Tarnwick version:".
    std::string tail = r.out.substr(r.out.find("\n\n", title) + 2);
    // The usage list asked for is the answer, on standard output.
    const bool usage_out = c.status == 0 && c.err_head.empty() && c.out_tail.starts_with("Usage");
    // Requested help is matched by its beginning, since the rows hold just the start of a long
    // list. The module option's description, looked for separately, shows that the list went on
    // past its first entry.
    if (usage_out) {
      EXPECT_THAT(tail, StartsWith(c.out_tail));
      EXPECT_THAT(tail, HasSubstr("Only execute a specific module"));
      EXPECT_EQ(r.err, "");
    } else {
      // An exact comparison, so extra text after the banner fails the row. For the option errors
      // this keeps the message and the usage list off standard output.
      EXPECT_EQ(tail, c.out_tail);
    }
    EXPECT_THAT(r.err, StartsWith(c.err_head));
    // A rejected command line prints its error first and the option list after it, both on
    // standard error. This check finds the list, the one above the error.
    if (c.status != 0 || !c.err_head.empty()) {
      EXPECT_THAT(r.err, HasSubstr("Only execute a specific module"));
    }
    EXPECT_TRUE(run.AdbCalls().empty());
  }
}

// Two ways to have no usable adb, both ending with status 1: none on PATH, and one that is found
// but fails when it is run. The scopes keep the two simulated runs apart.
TEST(DriverTest, AdbThatCannotBeFoundOrRunIsFatal) {
  {
    SimulatedRun run;
    // The folder is created but left empty, so the search has a valid entry to look in and still
    // finds nothing.
    run.PATH = run.path("empty-bin").string();
    fs::create_directories(run.PATH);
    RunResult r = run.Run({});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nImpossible to initialize ADB: failed to find a usable adb "
                                 "executable: Impossible to find ADB\n"));
  }
  {
    SimulatedRun run("adb-broken.json");
    RunResult r = run.Run({});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nImpossible to initialize ADB: failed to use the adb "
                                 "executable: exit status 1: * failed to start daemon\n"));
    // A running server is never stopped at the start: the first call lists the devices.
    auto calls = run.AdbCalls();
    // Stops the test before calls[0] is read from an empty record.
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, std::vector<std::string>{"devices"});
    EXPECT_FALSE(Called(calls, {"kill-server"}));
  }
}

TEST(DriverTest, AdbIsNeverTakenFromTheWorkingFolderOrANonExecutableFile) {
  SimulatedRun run;
  const std::string sim_bin = testing_support::kSimulatorBin;
  // A decoy in the working folder, reachable only through relative or empty PATH entries.
  testing_support::WriteFile(run.work_dir() / "adb", "#!/bin/sh\necho decoy\n");
  // The decoy is made executable so that its mode cannot be what rules it out. What remains is
  // that it can be reached only through a relative or empty PATH entry.
  fs::permissions(run.work_dir() / "adb", fs::perms::owner_all);
  // A non-executable adb in an earlier absolute entry.
  fs::create_directories(run.path("noexec"));
  // The opposite of the decoy: the entry is absolute, so the missing execute permission is what
  // must make the search pass over it.
  testing_support::WriteFile(run.path("noexec") / "adb", "not a program");
  // Order matters: the bad candidates come before the simulator, so a search that accepted one
  // would never reach the right adb. The entries are ".", an empty one between the two colons, the
  // non-executable's folder, the simulator's and /usr/bin.
  run.PATH = ".::" + run.path("noexec").string() + ":" + sim_bin + ":/usr/bin";
  RunResult r = run.Run({"-v", "-module", "selinux"});
  // Every adb child of the run was the simulator's (the record of each names its program).
  EXPECT_THAT(r.out,
              HasSubstr("DEBUG: adb child \"" + sim_bin + "/adb\" \"devices\": exit status 0"));
  EXPECT_THAT(r.out, Not(HasSubstr("decoy")));
  EXPECT_EQ(r.exit_status, 0);
}

TEST(DriverTest, AdbNextToTheExecutableIsUsedWhenPathHasNone) {
  SimulatedRun run;
  fs::create_symlink(testing_support::kSimulatorAdb, run.program_dir() / "adb");
  // Nothing on PATH but the interpreter the simulator is written in.
  run.PATH = run.path("python-only").string();
  // The folder has to exist before the link is made, because create_symlink does not create parent
  // folders and throws when one is missing.
  fs::create_directories(run.PATH);
  fs::create_symlink("/usr/bin/python3", run.path("python-only") / "python3");
  RunResult r = run.Run({"-v", "-m", "selinux"});
  EXPECT_THAT(r.out, HasSubstr("DEBUG: adb child \"" + (run.program_dir() / "adb").string() +
                               "\" \"devices\": exit status 0"));
  EXPECT_EQ(r.exit_status, 0);
}

// The profile starts with no device attached, so the serial passed to get-state has to come from
// the address given to -connect.
TEST(DriverTest, ConnectTakesTheAddressAsSerial) {
  SimulatedRun run("no-devices.json");
  RunResult r = run.Run({"-connect", "127.0.0.1:5555", "-m", "selinux"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nAttempting to connect to 127.0.0.1:5555 over network...\n"
                               "ADB connect output: connected to 127.0.0.1:5555\n"));
  auto calls = run.AdbCalls();
  EXPECT_TRUE(Called(calls, {"connect", "127.0.0.1:5555"}));
  EXPECT_TRUE(Called(calls, {"-s", "127.0.0.1:5555", "get-state"}));
}

// Both options are given, and the state query must carry the serial from -s, not the address from
// -c.
TEST(DriverTest, AnExplicitSerialWinsOverTheConnectAddress) {
  SimulatedRun run;
  RunResult r = run.Run({"-c", "127.0.0.1:5555", "-s", "3C291FDJH009TX", "-m", "selinux"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(Called(run.AdbCalls(), {"-s", "3C291FDJH009TX", "get-state"}));
}

// The serial is typed in lower case, but adb must be given the spelling from its own device list.
// The expected call therefore has the upper-case form.
TEST(DriverTest, ASerialInOtherLetterCaseSelectsTheDeviceAsListed) {
  SimulatedRun run("two-devices.json");
  RunResult r = run.Run({"-s", "r58m12abcde", "-m", "getprop"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Error trying to connect over ADB")));
  EXPECT_THAT(r.out, Not(HasSubstr("Unable to get device state")));
  EXPECT_TRUE(Called(run.AdbCalls(), {"-s", "R58M12ABCDE", "get-state"}));
}

// A failed connect is reported but does not end the run. The address is not kept as the serial, so
// the phone already attached is used and the run exits with 0.
TEST(DriverTest, AFailedConnectLeavesTheRequestedSerialEmpty) {
  SimulatedRun run("connect-broken.json");
  RunResult r = run.Run({"-connect", "192.0.2.7:5555", "-m", "selinux"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_THAT(r.out,
              HasSubstr("\nFailed to connect to 192.0.2.7:5555: exit status 1: adb: connect: "
                        "internal error; attached: 3C291FDJH009TX (device)\n"));
  // The expected call has no -s: with no serial requested, adb is left to pick the attached phone.
  EXPECT_TRUE(Called(run.AdbCalls(), {"get-state"}));
}

// Each row leaves the tool unable to select a phone, for a different reason. The tool must say why
// in each round, then stop with status 1 without starting an acquisition.
TEST(DriverTest, SelectionWithoutATerminalNamesWhatIsAttachedAndGivesUpAfterThreeRounds) {
  struct Case {
    const char* name;
    const char* profile;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"serial not attached",
       "pixel.json",
       {"-serial", "NOPE"},
       "Error trying to connect over ADB: serial NOPE not found in the device list; attached: "
       "3C291FDJH009TX (device)\n"},
      {"two devices",
       "two-devices.json",
       {},
       "Error trying to connect over ADB: multiple devices connected, please stop Tarnwick and "
       "provide a serial number; attached: 3C291FDJH009TX (device), R58M12ABCDE (device)\n"},
      {"no device",
       "no-devices.json",
       {},
       "Error trying to connect over ADB: no devices detected over ADB; attached: none\n"},
      {"unauthorised",
       "unauthorized.json",
       {},
       "Unable to get device state. Please make sure it is connected and authorized (attached: "
       "3C291FDJH009TX (unauthorized: accept the prompt on the phone)). Trying again in 5 "
       "seconds...\n"},
      {"refused connect, retried each round",
       "no-devices.json",
       {"-connect", "127.0.0.1:5556"},
       "ADB connect output: failed to connect to '127.0.0.1:5556': Connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run(c.profile);
    RunResult r = run.Run(c.args);
    // A tool that kept retrying for ever would be ended by the run's timeout, and this check tells
    // that apart from a tool that gave up by itself.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << r.out;
    // One message per round, so exactly 3. A count of 2 would mean that it gave up early or that a
    // round stayed silent.
    EXPECT_EQ(Count(r.out, c.error), 3u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nNo phone could be selected after 3 attempts, and without a "
                                 "terminal nobody can act on the messages above: giving up\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Started new acquisition")));
  }
}

// kill-server is expected in just one of the rows: the server was not running before and no other
// phone is attached. Changing either condition must leave the server alone.
TEST(DriverTest, TheRunStopsOnlyAnAdbServerItStartedThatNoOtherPhoneUses) {
  struct Case {
    const char* name;
    const char* profile;
    std::vector<std::string> args;
    bool server_running_before;
    bool stopped;
  } cases[] = {
      {"started by the run, its phone alone", "pixel.json", {}, false, true},
      {"running before the run", "pixel.json", {}, true, false},
      {"started by the run, another phone attached",
       "two-devices.json",
       {"-s", "R58M12ABCDE"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRun run(c.profile);
    // Starts the server ahead of the tool by calling the simulator's adb directly, with the
    // simulated phone's environment so that the call reaches the same simulator.
    if (c.server_running_before) {
      RunOptions options;
      options.env = run.phone().ChildEnv();
      ASSERT_EQ(testing_support::RunBinary(run.phone().AdbPath(), {"devices"}, options).exit_status,
                0);
      // Drops the call made just above from the record. Otherwise calls.front() below would be the
      // test's own "devices", and that check would pass whatever the tool did first.
      run.phone().ForgetCalls();
    }
    std::vector<std::string> args = c.args;
    // The row's options stay in front. The last row becomes -s R58M12ABCDE -v -m selinux.
    args.insert(args.end(), {"-v", "-m", "selinux"});
    RunResult r = run.Run(args);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    const std::vector<AdbCall> calls = run.AdbCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().argv, std::vector<std::string>{"devices"});
    // Compares with the expected value instead of requiring true, so a missing kill-server and an
    // unwanted one both fail.
    EXPECT_EQ(Called(calls, {"kill-server"}), c.stopped);
  }
}

// The spaces around the serial are deliberate: they must be trimmed before it is compared with the
// device list and passed to adb.
TEST(DriverTest, SelectingOneOfTwoDevicesBySerial) {
  SimulatedRun run("two-devices.json");
  RunResult r = run.Run({"-s", " R58M12ABCDE ", "-m", "selinux"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(Called(run.AdbCalls(), {"-s", "R58M12ABCDE", "get-state"}));
  // Commands sent after the selection must name the chosen phone too, because with two attached
  // adb cannot choose by itself.
  EXPECT_TRUE(Called(run.AdbCalls(), {"-s", "R58M12ABCDE", "shell", "getprop ro.product.cpu.abi"}));
}

// The phone refuses at first and is authorized later, so the run must recover by itself and go on
// to acquire.
TEST(DriverTest, AnUnauthorizedPhoneIsRetriedUntilAuthorized) {
  SimulatedRun run("unauthorized-then-authorized.json");
  RunResult r = run.Run({"-v", "-m", "selinux"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  const std::string error =
      "Unable to get device state. Please make sure it is connected and authorized (attached: ";
  // Two refused rounds, then success in the third, which is also the last round that a run without
  // a terminal gets.
  EXPECT_EQ(Count(r.out, error), 2u) << r.out;
  EXPECT_THAT(r.out, HasSubstr(error + "3C291FDJH009TX (unauthorized: accept the prompt on the "
                                       "phone)). Trying again in 5 seconds...\n"));
  EXPECT_THAT(r.out, HasSubstr("Started new acquisition in "));
}

TEST(DriverTest, EndOfInputAtTheFinalPromptEndsTheRun) {
  SimulatedRun run;
  RunResult r = run.Run({"-m", "selinux"});
  EXPECT_EQ(r.exit_status, 0);
  // EndsWith also shows that nothing is printed after the prompt: end of input counts as an
  // answer, and the run neither asks again nor reports an error.
  EXPECT_THAT(r.out, testing::EndsWith("Acquisition completed.\nPress Enter to finish ...\n"));
}

}  // namespace
