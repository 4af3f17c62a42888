// Interruption of a running acquisition by SIGINT, SIGTERM or SIGHUP.
#include "driver/interruption.h"

#include "support/process/process.h"
#include "support/signals/numbers.h"

namespace tarnwick::driver {

namespace signals = support::signals;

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
  for (auto* watch : {finishing_watch_.get(), watch_.get()}) {
    if (received_ != 0 || watch == nullptr) continue;
    if (auto signal = watch->Take()) received_ = *signal;
  }
  return received_;
}

void Interruption::Finishing() {
  if (!watch_ || finishing_watch_ || Received() != 0) return;
  auto watch =
      signals::SignalWatch::Start({signals::kInterrupt, signals::kTerminate, signals::kHangUp},
                                  signals::SignalWatch::Catch::kFirstOnly);
  // Without it the older watch keeps catching every signal, which only
  // means a second one does not end the run early.
  if (watch) finishing_watch_ = std::move(*watch);
  support::process::ClearStopCheck();
}

void Interruption::End() {
  if (!watch_) return;
  (void)Received();
  cut_a_stream_ = support::process::StoppedAStream();
  support::process::ClearStopCheck();
  finishing_watch_.reset();  // watches end newest first
  watch_.reset();
}

}  // namespace tarnwick::driver
