// Signals as events on Windows: the console's control events, caught by one
// console control handler, wake a process-wide manual-reset event.
#include "support/signals/signals.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

namespace support::signals {

// A console event has no disposition to keep: what a watch puts back is
// whether the signal was caught before it.
struct SignalWatch::Previous {
  int catching;
};

namespace {

// The signals there are, by number: the records print these, and nothing
// else reaches a console program.
constexpr int kSignalSlots = 16;

bool Known(int signal) {
  return signal == kInterrupt || signal == kTerminate || signal == kHangUp;
}

// Written by the handler thread the system starts for every event, and by
// the watches' thread: plain lock-free atomics only.
std::atomic<int> g_pending[kSignalSlots];
// 0: the default action; 1: caught for every delivery; 2: caught once, the
// next delivery takes the default action.
std::atomic<int> g_catching[kSignalSlots];
std::atomic<HANDLE> g_wake{nullptr};
// The newest live watch naming each signal (the watches' own thread only).
SignalWatch* g_owner[kSignalSlots] = {};

constexpr int kEvery = 1;
constexpr int kFirstOnly = 2;

int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kInterrupt;
    case CTRL_CLOSE_EVENT:
      return kHangUp;
    case CTRL_BREAK_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kTerminate;
    default:
      return 0;
  }
}

// Marks `signal` pending when a watch catches it; false for the default
// action.
bool Deliver(int signal) {
  if (!Known(signal)) return false;
  int catching = g_catching[signal].load();
  if (catching == 0) return false;
  if (catching == kFirstOnly && !g_catching[signal].compare_exchange_strong(catching, 0)) {
    return false;
  }
  g_pending[signal].store(1);
  if (HANDLE wake = g_wake.load(); wake != nullptr) ::SetEvent(wake);
  return true;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int signal = SignalOf(event);
  if (!Deliver(signal)) return FALSE;  // the next handler: in the end, the process ends
  if (signal == kHangUp) {
    // The system ends the process as soon as this handler returns from a
    // close event (or after a few seconds): keep it waiting, so the program
    // has that time to stop and write down why.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

// The event and the handler are made once and live as long as the process:
// the handler may run at any moment on a thread of its own.
Status EnsureWakeEvent() {
  static std::once_flag once;
  static DWORD error = 0;
  std::call_once(once, [] {
    HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr) {
      error = ::GetLastError();
      return;
    }
    g_wake.store(wake);
    if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) error = ::GetLastError();
  });
  if (error != 0)
    return std::unexpected(Errorf("console control handler: Windows error {}", error));
  return {};
}

void DrainWakeEvent() {
  ::ResetEvent(g_wake.load());
}

void Wake() {
  ::SetEvent(g_wake.load());
}

}  // namespace

SignalWatch::SignalWatch() = default;

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::initializer_list<int> signals,
                                                        Catch how) {
  if (auto made = EnsureWakeEvent(); !made) return std::unexpected(made.error());
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  for (int signal : signals) {
    if (!Known(signal)) {
      // The destructor puts back the ones already caught.
      return std::unexpected(Error::FromErrno("sigaction " + std::to_string(signal), EINVAL));
    }
    const int previous =
        g_catching[signal].exchange(how == Catch::kFirstOnly ? kFirstOnly : kEvery);
    watch->signals_.push_back(signal);
    watch->previous_.push_back({previous});
    watch->previous_owner_.push_back(g_owner[signal]);
    g_owner[signal] = watch.get();
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  for (size_t i = signals_.size(); i-- > 0;) {
    g_catching[signals_[i]].store(previous_[i].catching);
    g_pending[signals_[i]].store(0);
    g_owner[signals_[i]] = previous_owner_[i];
  }
  // A delivery an older watch owns may have had its wake-up drained by this
  // watch's waits; give that watch its wake-up back.
  for (int signal = 1; signal < kSignalSlots; ++signal) {
    if (g_pending[signal].load() != 0) {
      Wake();
      break;
    }
  }
}

std::optional<int> SignalWatch::Take() {
  // Reset before the flags are read: a delivery after the reset sets the
  // event again, so a wait after this call still wakes for it.
  DrainWakeEvent();
  for (int signal : signals_) {
    if (g_owner[signal] == this && g_pending[signal].exchange(0) != 0) return signal;
  }
  return std::nullopt;
}

std::optional<int> SignalWatch::WaitUntil(Clock::time_point deadline) {
  for (;;) {
    if (auto signal = Take()) return signal;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    // Rounded up, so a wait never ends just before its deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const DWORD wait =
        ms >= static_cast<long long>(INFINITE) - 1 ? INFINITE - 1 : static_cast<DWORD>(ms);
    (void)::WaitForSingleObject(g_wake.load(), wait);
  }
}

int SignalWatch::fd() const {
  // Kernel handles fit in 32 bits (the system keeps them so for 32-bit
  // processes); the support layers' waits widen the value back.
  return static_cast<int>(reinterpret_cast<intptr_t>(g_wake.load()));
}

bool DeliverConsoleEventForTesting(unsigned long event) {
  struct Call {
    DWORD event;
    BOOL answer = FALSE;
  };
  auto* call = new Call{static_cast<DWORD>(event)};
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* c = static_cast<Call*>(p);
        c->answer = OnConsoleEvent(c->event);
        return 0;
      },
      call, 0, nullptr);
  if (thread == nullptr) {
    delete call;
    return false;
  }
  if (event == CTRL_CLOSE_EVENT) {
    ::CloseHandle(thread);  // it never returns; `call` stays with it
    const int signal = SignalOf(CTRL_CLOSE_EVENT);
    for (int i = 0; i < 1000 && g_pending[signal].load() == 0; ++i) ::Sleep(5);
    return g_pending[signal].load() != 0;
  }
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  const bool answer = call->answer != FALSE;
  delete call;
  return answer;
}

void Raise(int signal) {
  if (Deliver(signal)) return;
  // The default action, as the system takes it for an unhandled Ctrl+C.
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace support::signals
