/*
 * Sends real signals to the test process and checks which of them a SignalWatch reports through
 * Take, WaitUntil and its pollable descriptor. Signal dispositions belong to the whole process, so
 * a watch lives in a local owner and gives its signals back when the scope ends. Without that, one
 * test's handler would still be in place in the next. Tests in which a signal must kill the
 * process run that part in a child through EXPECT_EXIT.
 */
#include "support/signals/signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace support::signals {
namespace {

using namespace std::chrono_literals;
using Clock = SignalWatch::Clock;

// The error text is read only when the expectation fails, so a successful start never touches
// error(). A failed start is recorded and gives null.
std::unique_ptr<SignalWatch> Watch(std::initializer_list<int> signals) {
  auto watch = SignalWatch::Start(signals);
  EXPECT_TRUE(watch.has_value()) << watch.error().message();
  return watch ? std::move(*watch) : nullptr;
}

// A zero timeout makes poll report the present state at once, so a quiet descriptor gives false
// and does not block.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void (*Disposition(int signal))(int) {
  // With a null new action, sigaction only reads the current one and changes nothing.
  struct sigaction current = {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(SignalWatchTest, ADeliveryBecomesOneEvent) {
  auto watch = Watch({SIGINT});
  ::raise(SIGINT);
  ::raise(SIGINT);  // still pending: kept once
  EXPECT_EQ(watch->Take(), SIGINT);
  EXPECT_EQ(watch->Take(), std::nullopt);
}

TEST(SignalWatchTest, WaitEndsAtTheDeadlineWithoutASignal) {
  auto watch = Watch({SIGINT});
  auto start = Clock::now();
  EXPECT_EQ(watch->WaitUntil(start + 30ms), std::nullopt);
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(SignalWatchTest, WaitWakesForASignalFromAnotherThread) {
  auto watch = Watch({SIGINT, SIGTERM});
  std::thread sender([] {
    std::this_thread::sleep_for(20ms);
    ::kill(::getpid(), SIGTERM);
  });
  // The minute is a ceiling against hanging; the wait should end after about 20 ms.
  EXPECT_EQ(watch->WaitUntil(Clock::now() + 60s), SIGTERM);
  sender.join();
}

TEST(SignalWatchTest, APassedDeadlineStillReturnsAPendingSignal) {
  auto watch = Watch({SIGHUP});
  ::raise(SIGHUP);
  EXPECT_EQ(watch->WaitUntil(Clock::now() - 1s), SIGHUP);
}

TEST(SignalWatchTest, EndingTheWatchRestoresTheDefaultAndDropsWhatIsPending) {
  ASSERT_EQ(Disposition(SIGINT), SIG_DFL);
  {
    auto watch = Watch({SIGINT});
    EXPECT_NE(Disposition(SIGINT), SIG_DFL);
    ::raise(SIGINT);
  }
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
  auto next = Watch({SIGINT});
  EXPECT_EQ(next->Take(), std::nullopt);
}

TEST(SignalWatchTest, CtrlCEndsTheProcessAgainAfterTheWatch) {
  EXPECT_EXIT(
      {
        { auto watch = SignalWatch::Start({SIGINT}); }
        ::raise(SIGINT);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(SignalWatchTest, AWatchOfTheFirstDeliveryLetsTheSecondEndTheProcess) {
  // Exit codes 2 and 3 tell a failed start from a wrong first Take, and 0 means the second SIGTERM
  // did not kill the child.
  EXPECT_EXIT(
      {
        auto watch = SignalWatch::Start({SIGTERM}, SignalWatch::Catch::kFirstOnly);
        if (!watch) ::_exit(2);
        ::raise(SIGTERM);
        if ((*watch)->Take() != SIGTERM) ::_exit(3);
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalWatchTest, ANewerWatchOwnsItsSignalsAndLeavesTheOthers) {
  auto outer = Watch({SIGINT, SIGTERM});
  {
    auto inner = Watch({SIGINT});
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_EQ(inner->WaitUntil(Clock::now() + 60s), SIGINT);
    EXPECT_EQ(inner->WaitUntil(Clock::now() + 10ms), std::nullopt);  // drains the wake-up
    ::raise(SIGINT);  // pending when the inner watch ends: dropped
  }
  EXPECT_NE(Disposition(SIGINT), SIG_DFL);  // the outer watch has it again
  EXPECT_TRUE(Readable(outer->fd()));       // and its SIGTERM wake-up back
  EXPECT_EQ(outer->Take(), SIGTERM);
  EXPECT_EQ(outer->Take(), std::nullopt);
}

TEST(SignalWatchTest, AnOlderWatchLeavesASignalTheNewerOneOwns) {
  auto outer = Watch({SIGINT, SIGTERM});
  auto inner = Watch({SIGINT});
  ::raise(SIGINT);
  // A loop polling the outer watch's descriptor wakes, takes nothing, and
  // finds the descriptor quiet again instead of spinning on it.
  EXPECT_EQ(outer->Take(), std::nullopt);
  EXPECT_FALSE(Readable(outer->fd()));
  EXPECT_EQ(inner->WaitUntil(Clock::now() + 60s), SIGINT);
}

TEST(SignalWatchTest, ASignalThatCannotBeCaughtFailsAndChangesNothing) {
  // SIGINT can be caught and stands before SIGKILL, so the check below also covers undoing a
  // partly finished start.
  auto watch = SignalWatch::Start({SIGINT, SIGKILL});
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().message(), "sigaction 9: invalid argument");
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
}

}  // namespace
}  // namespace support::signals
