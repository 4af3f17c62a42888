// How every adb child of a client runs: beside its ChildWatch, failing at
// once while a watch holds the phone lost, with adb's reason added to a
// failure, and with one DEBUG record of the child.
#include <chrono>

#include "adb/adb.h"
#include "adb/child_watch.h"
#include "adb/reasons.h"
#include "log/logger.h"
#include "support/digest/sha256.h"

namespace tarnwick::adb {

namespace process = support::process;
using support::Status;

namespace {

using Clock = std::chrono::steady_clock;

// One DEBUG record per adb child: what ran, how it ended, how long it took
// and what it printed, so that the log shows everything done to the phone.
void LogChild(const process::Command& command, const Status& status, Clock::time_point started,
              std::string_view output) {
  const std::string argv = ArgvText(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  log::Debugf("adb child {}: {}, {:.3f} s, {}", argv,
              status ? std::string("exit status 0") : status.error().message(), seconds, output);
}

// The size and SHA-256 of what a child printed ("unavailable" when the
// digest could not be computed).
template <typename Digest>
std::string OutputFacts(Digest& digest, std::string_view stream) {
  const std::uint64_t bytes = digest.bytes();  // before HexDigest, which starts afresh
  return fmt::format("{} bytes on {}, SHA-256 {}", bytes, stream,
                     digest.HexDigest().value_or("unavailable"));
}

}  // namespace

process::Captured ADB::RunCaptured(std::vector<std::string> args, process::Stderr mode,
                                   Reason reason, std::chrono::milliseconds time_limit,
                                   std::function<Status()> check,
                                   std::function<std::uint64_t()> progress) const {
  if (auto lost = state_->lost.Error()) return {{}, {}, std::unexpected(std::move(*lost))};
  ChildWatch watch(*state_, ExePath, WithSerial({"get-state"}), std::move(check),
                   std::move(progress));
  process::Command command{ExePath, std::move(args), state_->waits.Limited(time_limit),
                           watch.Check(), watch.IdleLimit()};
  const Clock::time_point started = Clock::now();
  process::Captured out = process::Output(command, mode);
  state_->NoteServerStart(out.error_head, out.output);
  std::string_view error_head = out.error_head;
  if (reason == Reason::kTransfer && FailureReason(error_head).empty()) {
    error_head = TransferError(out.output);
  }
  out.status = watch.Outcome(std::move(out.status), error_head, command);
  support::digest::Sha256 digest;
  digest.Update(out.output);
  LogChild(command, out.status, started,
           OutputFacts(digest, mode == process::Stderr::kMergeWithStdout
                                   ? "standard output and standard error"
                                   : "standard output"));
  if (!out.status) state_->lost.NoteReason(FailureReason(error_head));
  return out;
}

Status ADB::RunStreamed(std::vector<std::string> args, support::Writer& sink,
                        std::chrono::milliseconds time_limit) const {
  if (auto lost = state_->lost.Error()) return std::unexpected(std::move(*lost));
  ChildWatch watch(*state_, ExePath, WithSerial({"get-state"}), {}, {});
  process::Command command{ExePath, std::move(args), state_->waits.Limited(time_limit),
                           watch.Check(), watch.IdleLimit()};
  const Clock::time_point started = Clock::now();
  // What the sink took, digested on its way.
  support::digest::StagedSha256Writer digesting(sink);
  std::string error_head;
  // Two statements: the reason may only be read once the child has ended
  // (function arguments are evaluated in no fixed order).
  Status streamed = process::Stream(command, digesting, process::Stderr::kCapture, &error_head);
  state_->NoteServerStart(error_head);
  Status status = watch.Outcome(std::move(streamed), error_head, command);
  LogChild(command, status, started, OutputFacts(digesting, "standard output"));
  if (!status) state_->lost.NoteReason(FailureReason(error_head));
  return status;
}

Status ADB::RunDiscarded(std::vector<std::string> args) const {
  if (auto lost = state_->lost.Error()) return std::unexpected(std::move(*lost));
  ChildWatch watch(*state_, ExePath, WithSerial({"get-state"}), {}, {});
  process::Command command{ExePath, std::move(args), state_->waits.Limited({}), watch.Check(),
                           watch.IdleLimit()};
  const Clock::time_point started = Clock::now();
  std::string error_head;
  Status ran = process::Run(command, &error_head);
  state_->NoteServerStart(error_head);
  Status status = watch.Outcome(std::move(ran), error_head, command);
  LogChild(command, status, started, "standard output discarded");
  if (!status) state_->lost.NoteReason(FailureReason(error_head));
  return status;
}

std::vector<std::string> ADB::WithSerial(const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  full.reserve(args.size() + 2);
  if (!Serial.empty()) {
    full.push_back("-s");
    full.push_back(Serial);
  }
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace tarnwick::adb
