// Interruption of a running acquisition by SIGINT, SIGTERM or SIGHUP.
#include "driver/interruption.h"

#include "support/process/process.h"
#include "support/signals/numbers.h"

namespace tarnwick::driver {

namespace signals = support::signals;

// The stop check captures a raw pointer to the object. That pointer stays valid when the
// unique_ptr is moved to the caller, because the object itself stays on the heap, and the
// destructor's End clears the check before the object goes.
support::Result<std::unique_ptr<Interruption>> Interruption::Start() {
  auto watch =
      signals::SignalWatch::Start({signals::kInterrupt, signals::kTerminate, signals::kHangUp});
  if (!watch) return std::unexpected(watch.error());
  std::unique_ptr<Interruption> interruption(new Interruption());
  interruption->watch_ = std::move(*watch);
  Interruption* self = interruption.get();
  support::process::SetStopCheck(self->watch_->fd(), [self] { return self->Received() != 0; });
  return interruption;
}

Interruption::~Interruption() {
  End();
}

int Interruption::Received() {
  if (finishing_watch_) (void)TakeFinishingSignals();
  // Only the first signal is kept: once received_ is set, it is never overwritten.
  if (received_ == 0 && watch_) {
    if (auto signal = watch_->Take()) received_ = *signal;
  }
  return received_;
}

bool Interruption::TakeFinishingSignals() {
  // If SIGINT and then SIGTERM arrive while finishing, the first sets received_ to 2 and the
  // second sets stop_now_. If the run was interrupted earlier, received_ is already set and a
  // single signal here is enough.
  while (auto signal = finishing_watch_->Take()) {
    if (received_ == 0) {
      received_ = *signal;
    } else {
      stop_now_ = true;
    }
  }
  return stop_now_;
}

bool Interruption::StopNow() {
  (void)Received();
  return stop_now_;
}

void Interruption::Finishing() {
  // A second call changes nothing, nor does a call after End.
  if (!watch_ || finishing_watch_) return;
  (void)Received();
  cut_a_stream_ = support::process::StoppedAStream();
  support::process::ClearStopCheck();
  auto watch =
      signals::SignalWatch::Start({signals::kInterrupt, signals::kTerminate, signals::kHangUp});
  // Without it the older watch keeps catching every signal, which only
  // means a second one does not stop the phone steps early.
  if (!watch) return;
  finishing_watch_ = std::move(*watch);
  Interruption* self = this;
  support::process::SetStopCheck(finishing_watch_->fd(),
                                 [self] { return self->TakeFinishingSignals(); });
}

void Interruption::End() {
  if (!watch_) return;
  (void)Received();
  // Once finishing_watch_ exists, Finishing has already stored the answer for the collecting
  // phase, which must not be replaced by one about the finishing steps.
  if (!finishing_watch_) cut_a_stream_ = support::process::StoppedAStream();
  support::process::ClearStopCheck();
  finishing_watch_.reset();  // watches end newest first
  watch_.reset();
}

}  // namespace tarnwick::driver
