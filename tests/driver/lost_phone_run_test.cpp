// Runs whose phone is gone: a module whose phone commands failed because adb
// could no longer reach the phone has failed, whatever it stored, and no
// module waits for a phone that is gone. Phone commands that fail on a
// phone still there keep the module's own rules.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simulated_run.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SimulatedRun;

TEST(LostPhoneRunTest, CommandsFailingOnAConnectedPhoneKeepTheModuleOK) {
  struct Case {
    const char* module;
    const char* profile;  // where some of the module's commands fail
  };
  const Case cases[] = {
      {"files", "awkward-names.json"},  // /cust/ missing, /vendor/ unreadable in part
      {"root_binaries", "pixel.json"},  // `which -a` fails for every name not there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    SimulatedRun run(c.profile);
    RunResult r = run.Run({"-m", c.module}, 300000);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nModule " + std::string(c.module) + ": OK, "));
    EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
  }
}

TEST(LostPhoneRunTest, TheIntrusionLogWaitEndsWhenThePhoneIsGone) {
  SimulatedRun run("aapm-unplugged.json");
  RunOptions options;
  options.stdin_text = "Yes\n";
  // A wait that only its limit ended would outlast the run's timeout.
  options.env = {{"TARNWICK_TEST_IL_LIMIT_MS", "600000"}};
  options.timeout_ms = 300000;
  RunResult r = run.Run({"-m", "intrusion_logs"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 3) << r.out;
  const std::string lost = "the phone was lost: error: no devices/emulators found";
  EXPECT_THAT(r.out, HasSubstr("\nStopped waiting for intrusion logs: " + lost + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\nERROR: failed to run module intrusion_logs: " + lost + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\nModule intrusion_logs: FAILED, "));
  EXPECT_THAT(r.out, Not(HasSubstr("timeout reached")));
}

}  // namespace
