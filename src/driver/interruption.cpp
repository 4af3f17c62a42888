#include "driver/interruption.h"

#include <signal.h>

#include "support/process/process.h"

namespace tarnwick::driver {

support::Result<std::unique_ptr<Interruption>> Interruption::Start() {
  auto watch = support::signals::SignalWatch::Start({SIGINT, SIGTERM, SIGHUP});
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
  auto watch = support::signals::SignalWatch::Start(
      {SIGINT, SIGTERM, SIGHUP}, support::signals::SignalWatch::Catch::kFirstOnly);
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
