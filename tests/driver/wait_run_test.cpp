// Waits that end: an adb command that hears nothing from the phone for the
// no-answer limit (-timeout) is ended and fails its step, while a wait for
// the phone's user goes on and says so.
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

TEST(WaitRunTest, ASilentPhoneEndsItsStepAfterTheNoAnswerLimit) {
  // The phone takes 60 s to write its report and says nothing meanwhile.
  struct Case {
    bool streaming;
    // Both cases have the same cause. The streamed one reports it behind the texts of three outer
    // steps, while the normal one names it directly after the module.
    std::string error;
  } cases[] = {
      {false, "ERROR: failed to run module bugreport: no answer from the phone for 2 s\n"},
      {true,
       "ERROR: failed to run module bugreport: failed to stream bugreport to encrypted archive: "
       "failed to stream bugreport to zip: failed to generate bugreport with bugreportz: no "
       "answer from the phone for 2 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streaming ? "streaming" : "normal");
    SimulatedRun run("slow-bugreport.json");
    // The written key is all that sets the streaming case apart, so it has to exist before Run.
    if (c.streaming) (void)run.WriteKey();
    RunResult r = run.Run({"-timeout", "2s", "-m", "bugreport"});
    // A failed module gives status 3, unlike a refused option, which gives 2 in the last test of
    // this group.
    EXPECT_EQ(r.exit_status, 3) << r.out;
    EXPECT_THAT(r.out, HasSubstr(" had no answer from the phone for 2 s and was ended\n"));
    EXPECT_THAT(r.out, HasSubstr(c.error));
    EXPECT_THAT(r.out, HasSubstr("\nModule bugreport: FAILED, "));
  }
}

TEST(WaitRunTest, AWaitForThePhonesUserGoesOnPastTheLimitAndSaysSo) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "normal");
    SimulatedRun run("slow-user.json");
    if (streaming) (void)run.WriteKey();
    RunOptions options;
    options.stdin_text = "Everything\n";
    RunResult r = run.Run({"-timeout", "2s", "-m", "backup"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    // The leading line feed requires the notice to start a line of its own. The 2 s are the same
    // limit that ends the silent bugreport above.
    EXPECT_THAT(r.out, HasSubstr("\nStill waiting for the phone's user to confirm the backup (2 s "
                                 "so far)\n"));
    EXPECT_THAT(r.out, HasSubstr("\nBackup completed!\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("no answer from the phone")));
  }
}

// The values themselves are read as timeout_option_test.cpp checks; here a
// run goes on with a limit and with none, and a refused value ends it
// before adb starts.
TEST(WaitRunTest, TheTimeoutOptionTakesMinutesOrAUnit) {
  struct Case {
    const char* value;
    int status;
  } cases[] = {{"0", 0}, {"90s", 0}, {"-1", 2}, {"ten", 2}, {"5x", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SimulatedRun run;
    RunResult r = run.Run({"-timeout", c.value, "-m", "selinux"});
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    if (c.status == 2) {
      EXPECT_THAT(r.err, HasSubstr("invalid -timeout \"" + std::string(c.value) +
                                   "\": give minutes, or a number with s, m or h\n"));
      EXPECT_TRUE(run.AdbCalls().empty());
    }
  }
}

}  // namespace
