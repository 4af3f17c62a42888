// A signal at a menu interrupts the run as it does anywhere else: the menu
// without a terminal stops waiting for its line at once, the module says
// why, and the run finishes what it collected with the signal's status.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SimulatedRun;

TEST(MenuInterruptRunTest, ASignalAtAMenuWithoutATerminalEndsTheRun) {
  struct Case {
    const char* module;
    const char* profile;
  };
  const Case menus[] = {
      {"backup", "pixel.json"}, {"intrusion_logs", "aapm-on.json"}, {"packages", "pixel.json"}};
  for (const Case& menu : menus) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(menu.module) + " " + std::to_string(sig));
      SimulatedRun run(menu.profile);
      RunOptions options;
      // Standard input stays open and brings nothing: the menu would wait
      // for a line for ever.
      options.keep_stdin_open = true;
      options.signals = {{"Enter a number (1-", sig}};
      RunResult r = run.Run({"-o", "case", "-m", menu.module}, options);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_status, 128 + sig) << r.out;
      EXPECT_THAT(r.out, HasSubstr("selection aborted by a signal"));
      EXPECT_THAT(r.out, HasSubstr("Acquisition interrupted, finishing what was collected..."));
      EXPECT_THAT(r.out, HasSubstr("\nModule " + std::string(menu.module) + ": FAILED, "));
      EXPECT_THAT(r.out, Not(HasSubstr("Press Enter")));
      EXPECT_TRUE(fs::exists(run.work_dir() / "case" / "hashes.csv"));
    }
  }
}

// On a terminal the menu reads keys in raw mode, where the terminal sends no
// SIGINT: Ctrl+C there still interrupts the run as the signal would.
TEST(MenuInterruptRunTest, CtrlCAtATerminalMenuInterruptsTheRun) {
  SimulatedRun run;
  run.launcher = {PTY_LAUNCHER};
  RunOptions options;
  // The cursor's item is drawn once the terminal is in raw mode.
  options.env = {{"PTY_AFTER", "> Only SMS"}, {"PTY_TYPE", "\x03"}};
  RunResult r = run.Run({"-o", "case", "-m", "backup"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 130) << r.out;
  EXPECT_THAT(r.out, HasSubstr("selection aborted by a signal"));
  EXPECT_THAT(r.out, HasSubstr("Acquisition interrupted, finishing what was collected..."));
  EXPECT_THAT(r.out, HasSubstr("Module backup: FAILED, "));
  EXPECT_THAT(r.out, Not(HasSubstr("Press Enter")));
  EXPECT_TRUE(fs::exists(run.work_dir() / "case" / "hashes.csv"));
}

}  // namespace
