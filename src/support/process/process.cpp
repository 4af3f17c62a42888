// The parts of the child-process layer that are the same on every system:
// the stop check and the errors of the limits.
#include "support/process/process.h"

#include <string>

#include "support/process/process_internal.h"

namespace support::process {
namespace internal {

StopCheck g_stop;

bool StopAsked() {
  if (g_stop.fd < 0) return false;
  if (!g_stop.stopped && g_stop.should_stop && g_stop.should_stop()) g_stop.stopped = true;
  return g_stop.stopped;
}

Status StoppedError() {
  return std::unexpected(Error(std::string(kStoppedMessage)));
}

}  // namespace internal

using internal::g_stop;

Error TimeLimitError(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
  return Errorf("time limit of {} reached", text).WithKind(ErrorKind::kLimitReached);
}

Error IdleLimitError(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
  return Errorf("no output for {}", text).WithKind(ErrorKind::kNoOutput);
}

void SetStopCheck(int fd, std::function<bool()> should_stop) {
  g_stop = internal::StopCheck{fd, std::move(should_stop), false};
}

int StopFd() {
  return g_stop.fd;
}

bool StopRequested() {
  return internal::StopAsked();
}

void ClearStopCheck() {
  g_stop = internal::StopCheck{};
}

bool Stopped() {
  return g_stop.fd >= 0 && g_stop.stopped;
}

bool StoppedAStream() {
  return g_stop.fd >= 0 && g_stop.stopped_stream;
}

}  // namespace support::process
