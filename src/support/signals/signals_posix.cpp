#include "support/signals/signals.h"

#include "support/base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace support::signals {

static_assert(kInterrupt == SIGINT && kTerminate == SIGTERM && kHangUp == SIGHUP,
              "the records print the system's numbers");

struct SignalWatch::Previous {
  struct sigaction action;
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free flags");

// Process-wide: written in signal context, so plain lock-free atomics only.
std::atomic<int> g_pending[NSIG];
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
// The newest live watch naming each signal. Only the watches' own thread
// reads or writes it (never the handler), so it needs no synchronisation.
SignalWatch* g_owner[NSIG] = {};

void OnSignal(int signal) {
  int saved_errno = errno;
  g_pending[signal].store(1);
  int fd = g_wake_write.load();
  if (fd >= 0) {
    char byte = 1;
    // A full pipe already holds a wake-up; the byte may then be lost.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

// The pipe is made once and lives as long as the process: a handler running
// on another thread may still hold its descriptor while a watch ends, so it
// is never closed and never reused for something else.
Status EnsureWakePipe() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = errno;
      return;
    }
    g_wake_read.store(fds[0]);
    g_wake_write.store(fds[1]);
  });
  if (error != 0) return std::unexpected(Error::FromErrno("pipe", error));
  return {};
}

void DrainWakePipe() {
  char buffer[64];
  while (ReadSome(g_wake_read.load(), buffer, "wake-up pipe").value_or(0) > 0) {
  }
}

void Wake() {
  char byte = 1;
  ssize_t ignored = ::write(g_wake_write.load(), &byte, 1);
  (void)ignored;
}

}  // namespace

SignalWatch::SignalWatch() = default;

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::initializer_list<int> signals,
                                                        Catch how) {
  if (auto made = EnsureWakePipe(); !made) return std::unexpected(made.error());
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls elsewhere in the program resume; the waits
  // below notice the signal through the pipe instead.
  action.sa_flags = SA_RESTART | (how == Catch::kFirstOnly ? SA_RESETHAND : 0);
  for (int signal : signals) {
    struct sigaction previous = {};
    if (signal <= 0 || signal >= NSIG || ::sigaction(signal, &action, &previous) != 0) {
      int errnum = (signal <= 0 || signal >= NSIG) ? EINVAL : errno;
      // The destructor puts back the ones already caught.
      return std::unexpected(Error::FromErrno("sigaction " + std::to_string(signal), errnum));
    }
    watch->signals_.push_back(signal);
    watch->previous_.push_back({previous});
    watch->previous_owner_.push_back(g_owner[signal]);
    g_owner[signal] = watch.get();
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  for (size_t i = signals_.size(); i-- > 0;) {
    ::sigaction(signals_[i], &previous_[i].action, nullptr);
    g_pending[signals_[i]].store(0);
    g_owner[signals_[i]] = previous_owner_[i];
  }
  // A delivery an older watch owns may have had its wake byte drained by
  // this watch's waits; give that watch its wake-up back.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (g_pending[signal].load() != 0) {
      Wake();
      break;
    }
  }
}

std::optional<int> SignalWatch::Take() {
  // Drained before the flags are read: a signal that comes after the drain
  // leaves its byte, so a poll after this call still wakes for it. A pending
  // signal a newer watch owns keeps its flag, and every wait checks the flags
  // before it polls, so the newer watch loses nothing by the drain.
  DrainWakePipe();
  for (int signal : signals_) {
    if (g_owner[signal] == this && g_pending[signal].exchange(0) != 0) return signal;
  }
  return std::nullopt;
}

std::optional<int> SignalWatch::WaitUntil(Clock::time_point deadline) {
  for (;;) {
    // The handler marks the signal before it writes the wake byte, so a
    // signal that comes after this check always finds the poll below.
    if (auto signal = Take()) return signal;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
    pollfd wake{g_wake_read.load(), POLLIN, 0};
    int ready = ::ppoll(&wake, 1, &timeout, nullptr);
    if (ready > 0) DrainWakePipe();
    // ready == 0 (timeout) and EINTR both come back to the checks above.
  }
}

int SignalWatch::fd() const {
  return g_wake_read.load();
}

void Raise(int signal) {
  ::raise(signal);
}

}  // namespace support::signals
