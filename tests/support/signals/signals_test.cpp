#include "support/signals/signals.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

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

constexpr int kInt = kInterrupt;
constexpr int kTerm = kTerminate;
constexpr int kHup = kHangUp;

// Whether the watch's descriptor (on Windows its event) says a signal came.
bool Readable(int fd) {
#ifdef _WIN32
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), 0) ==
         WAIT_OBJECT_0;
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
#endif
}

#ifndef _WIN32
void (*Disposition(int signal))(int) {
  struct sigaction current = {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}
#endif

TEST(SignalWatchTest, ADeliveryBecomesOneEvent) {
  auto watch = Watch({kInt});
  Raise(kInt);
  Raise(kInt);  // still pending: kept once
  EXPECT_EQ(watch->Take(), kInt);
  EXPECT_EQ(watch->Take(), std::nullopt);
}

TEST(SignalWatchTest, WaitEndsAtTheDeadlineWithoutASignal) {
  auto watch = Watch({kInt});
  auto start = Clock::now();
  EXPECT_EQ(watch->WaitUntil(start + 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(SignalWatchTest, WaitWakesForASignalFromAnotherThread) {
  auto watch = Watch({kInt, kTerm});
  std::thread sender([] {
    std::this_thread::sleep_for(20ms);
    Raise(kTerm);  // from another thread, as the system's handler thread does
  });
  EXPECT_EQ(watch->WaitUntil(Clock::now() + 60s), kTerm);
  sender.join();
}

TEST(SignalWatchTest, APassedDeadlineStillReturnsAPendingSignal) {
  auto watch = Watch({kHup});
  Raise(kHup);
  EXPECT_EQ(watch->WaitUntil(Clock::now() - 1s), kHup);
}

TEST(SignalWatchTest, EndingTheWatchRestoresTheDefaultAndDropsWhatIsPending) {
#ifndef _WIN32
  ASSERT_EQ(Disposition(SIGINT), SIG_DFL);
#endif
  {
    auto watch = Watch({kInt});
#ifndef _WIN32
    EXPECT_NE(Disposition(SIGINT), SIG_DFL);
#endif
    Raise(kInt);
  }
#ifndef _WIN32
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
#endif
  auto next = Watch({kInt});
  EXPECT_EQ(next->Take(), std::nullopt);
}

// How the system ends a process for a signal nobody catches.
#ifdef _WIN32
const auto kEndedBy = [](int) { return ::testing::ExitedWithCode(STATUS_CONTROL_C_EXIT); };
#define END_NOW() ::ExitProcess(0)
#else
const auto kEndedBy = [](int signal) { return ::testing::KilledBySignal(signal); };
#define END_NOW() ::_exit(0)
#endif

TEST(SignalWatchTest, CtrlCEndsTheProcessAgainAfterTheWatch) {
  EXPECT_EXIT(
      {
        { auto watch = SignalWatch::Start({kInt}); }
        Raise(kInt);
        END_NOW();
      },
      kEndedBy(kInt), "");
}

TEST(SignalWatchTest, AWatchOfTheFirstDeliveryLetsTheSecondEndTheProcess) {
  EXPECT_EXIT(
      {
        auto watch = SignalWatch::Start({kTerm}, SignalWatch::Catch::kFirstOnly);
        if (!watch) ::_exit(2);
        Raise(kTerm);
        if ((*watch)->Take() != kTerm) ::_exit(3);
        Raise(kTerm);
        END_NOW();
      },
      kEndedBy(kTerm), "");
}

TEST(SignalWatchTest, ANewerWatchOwnsItsSignalsAndLeavesTheOthers) {
  auto outer = Watch({kInt, kTerm});
  {
    auto inner = Watch({kInt});
    Raise(kTerm);
    Raise(kInt);
    EXPECT_EQ(inner->WaitUntil(Clock::now() + 60s), kInt);
    EXPECT_EQ(inner->WaitUntil(Clock::now() + 10ms), std::nullopt);  // drains the wake-up
    Raise(kInt);  // pending when the inner watch ends: dropped
  }
#ifndef _WIN32
  EXPECT_NE(Disposition(SIGINT), SIG_DFL);  // the outer watch has it again
#endif
  EXPECT_TRUE(Readable(outer->fd()));  // and its SIGTERM wake-up back
  EXPECT_EQ(outer->Take(), kTerm);
  EXPECT_EQ(outer->Take(), std::nullopt);
}

TEST(SignalWatchTest, AnOlderWatchLeavesASignalTheNewerOneOwns) {
  auto outer = Watch({kInt, kTerm});
  auto inner = Watch({kInt});
  Raise(kInt);
  // A loop polling the outer watch's descriptor wakes, takes nothing, and
  // finds the descriptor quiet again instead of spinning on it.
  EXPECT_EQ(outer->Take(), std::nullopt);
  EXPECT_FALSE(Readable(outer->fd()));
  EXPECT_EQ(inner->WaitUntil(Clock::now() + 60s), kInt);
}

TEST(SignalWatchTest, ASignalThatCannotBeCaughtFailsAndChangesNothing) {
  auto watch = SignalWatch::Start({kInt, 9});  // SIGKILL's number
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().message(), "sigaction 9: invalid argument");
#ifndef _WIN32
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
#endif
  auto next = Watch({kInt});
  Raise(kInt);  // caught, not the end of the test
  EXPECT_EQ(next->Take(), kInt);
}

#ifdef _WIN32
// The console's events reach the watches through the console control
// handler: Ctrl+C, Ctrl+Break and closing the console are the interrupt,
// the request to end and the hang-up. Under wine a program without a
// console cannot be sent an event (GenerateConsoleCtrlEvent fails), so the
// registered handler is called as the system calls it, on a thread of its own.
TEST(SignalWatchTest, ConsoleEventsBecomeTheirSignals) {
  auto watch = Watch({kInt, kTerm, kHup});
  struct Case {
    DWORD event;
    int want;
  } cases[] = {{CTRL_C_EVENT, kInt}, {CTRL_BREAK_EVENT, kTerm}, {CTRL_CLOSE_EVENT, kHup}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_TRUE(DeliverConsoleEventForTesting(c.event));
    EXPECT_TRUE(Readable(watch->fd()));
    EXPECT_EQ(watch->WaitUntil(Clock::now() + 60s), c.want);
  }
}

TEST(SignalWatchTest, AnEventNoWatchTakesIsLeftToTheSystem) {
  auto watch = Watch({kTerm});
  EXPECT_FALSE(DeliverConsoleEventForTesting(CTRL_C_EVENT));  // the system would end us
  EXPECT_EQ(watch->Take(), std::nullopt);
}
#endif

}  // namespace
}  // namespace support::signals
