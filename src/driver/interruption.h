// Interruption of a running acquisition. While an Interruption lives,
// SIGINT (Ctrl+C), SIGTERM and SIGHUP (a closed terminal) no longer end the
// process: the first one ends the adb child that is running and makes every
// later adb call fail at once, so the module loop can stop and the run can
// still finish what it collected. While the run finishes, the signals are
// still caught: the first is noted, and the next one (the second of the
// run) ends the adb child that is running and fails every later adb call at
// once, so what is left of the phone's clean-up is skipped while the store
// is still closed whole. End puts the default dispositions back.
#pragma once

#include <memory>

#include "acquisition/ending.h"
#include "support/base/error.h"
#include "support/signals/signals.h"

namespace tarnwick::driver {

inline constexpr const char* kInterruptedMessage =
    "Acquisition interrupted, finishing what was collected...";

class Interruption {
 public:
  // Starts watching the three signals. Fails as SignalWatch::Start.
  static support::Result<std::unique_ptr<Interruption>> Start();
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // The signal that interrupted the run, or 0. Never waits.
  int Received();
  // For the steps that finish the run: adb calls run again; a first signal
  // is only noted (finishing is what it would ask for), and a second one
  // stops the adb calls (StopNow).
  void Finishing();
  // Whether a second signal asked to stop the finishing's phone steps at once.
  bool StopNow();
  // Stops watching (idempotent); what was received stays known.
  void End();
  // Whether the child the interruption ended was streaming into an archive
  // entry or another sink, which then holds only what had arrived.
  bool CutAStream() const { return cut_a_stream_; }

 private:
  Interruption() = default;
  // Takes what the finishing watch received; returns StopNow's answer.
  bool TakeFinishingSignals();

  std::unique_ptr<support::signals::SignalWatch> watch_;
  std::unique_ptr<support::signals::SignalWatch> finishing_watch_;  // newer: owns the signals
  int received_ = 0;
  bool stop_now_ = false;
  bool cut_a_stream_ = false;
};

using acquisition::InterruptedExitStatus;

}  // namespace tarnwick::driver
