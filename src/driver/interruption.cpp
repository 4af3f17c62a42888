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
  if (received_ == 0 && watch_) {
    if (auto signal = watch_->Take()) received_ = *signal;
  }
  return received_;
}

void Interruption::End() {
  if (!watch_) return;
  (void)Received();
  cut_a_stream_ = support::process::StoppedAStream();
  support::process::ClearStopCheck();
  watch_.reset();
}

}  // namespace tarnwick::driver
