// Signals as events. While a SignalWatch lives, the signals it names no longer
// take their usual action (Ctrl+C no longer ends the process); each delivery
// is remembered and wakes a poll loop through a self-pipe, so the loop can
// wait on signals and its own timers at once. Ending the watch puts back the
// disposition each signal had before it started: the default one, unless an
// older watch was in place, which then gets the signals again.
//
// The mechanism, in one place for the whole program:
//   - one handler for every watched signal; it marks the signal pending and
//     writes one wake byte to a process-wide non-blocking pipe. Nothing else
//     happens in signal context, so the handler is async-signal-safe and may
//     run on any thread (the archive writer's worker threads included).
//   - at most one delivery per signal is kept pending, as the kernel does for
//     ordinary signals: two Ctrl+C before the loop looks are one event.
//   - watches nest. A signal belongs to the newest watch that names it; a
//     pending signal that the newest watch does not name stays for an older
//     watch. Watches end in the reverse order of their start, on the thread
//     that started them. A delivery still pending when its watch ends is
//     dropped.
// Child processes start with the default dispositions (exec resets caught
// signals) and never see the pipe (close-on-exec).
//
// On Windows the console's control events are these signals: Ctrl+C is
// kInterrupt, Ctrl+Break (and the system's logoff and shutdown) kTerminate,
// closing the console window kHangUp. One console control handler stands in
// for the signal handler, and a manual-reset event for the self-pipe; the
// default action (a watch that does not name the event, or the second
// delivery of a kFirstOnly watch) is the system's: the process ends.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "support/base/error.h"
#include "support/signals/numbers.h"

namespace support::signals {

class SignalWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // How often a watch catches each of its signals.
  enum class Catch {
    kEvery,  // every delivery, until the watch ends
    // The first delivery only: the kernel puts the default disposition back
    // as it delivers it, so a second one ends the process at once.
    kFirstOnly,
  };

  // Start catches `signals` from now on. Fails with the system error of the
  // pipe or of installing a handler (on Windows also for a signal that is
  // none of numbers.h's); nothing is changed then.
  static Result<std::unique_ptr<SignalWatch>> Start(std::initializer_list<int> signals,
                                                    Catch how = Catch::kEvery);

  // Restores the dispositions the signals had before Start and drops their
  // pending deliveries.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Take returns a pending signal of this watch and clears it, or nothing
  // when none is pending (a signal a newer watch names belongs to that one).
  // It never waits, and it consumes the wake-up of the descriptor below, so
  // a poll loop that calls it after every wake never spins.
  std::optional<int> Take();

  // WaitUntil waits until a signal of this watch is pending or `deadline`
  // has passed. Returns the signal (cleared, as Take), or nothing at the
  // deadline. A deadline already passed still returns a pending signal.
  std::optional<int> WaitUntil(Clock::time_point deadline);

  // The descriptor a foreign poll loop adds to its set (POLLIN): it becomes
  // readable when any watched signal arrives. It may also wake for a signal
  // another watch owns, so after a wake call Take, and wait again when it
  // returns nothing. On Windows it is the value of the event's handle, which
  // a wait of the support layers waits on instead (it turns signalled).
  int fd() const;

 private:
  SignalWatch();

  // What each signal had before Start: the system's record of it.
  struct Previous;
  std::vector<int> signals_;
  std::vector<Previous> previous_;
  std::vector<SignalWatch*> previous_owner_;  // the watch each signal belonged to before
};

// Raise delivers `signal` to this process as the system would (kInterrupt as
// Ctrl+C on the console does): a watch that names it catches it, otherwise
// its default action takes place.
void Raise(int signal);

#ifdef _WIN32
// Hands the console control event `event` (CTRL_C_EVENT and the others) to
// the handler this layer registered, on a thread of its own as the system
// does, and returns the handler's answer: whether a watch took it (false:
// the system would end the process). For tests, since a program without a
// console (under wine, in a pipe) cannot be sent one. A close event's
// handler keeps its thread, as it keeps the system's: then true once the
// watch has it.
bool DeliverConsoleEventForTesting(unsigned long event);
#endif

}  // namespace support::signals
