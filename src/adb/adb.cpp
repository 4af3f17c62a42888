// The client's commands: its making, the plain and streamed runs, and the
// small phone questions. How each child runs is child_run.cpp; transfers,
// devices, the server and the lost phone have files of their own.
#include "adb/adb.h"

#include "adb/adb_program.h"
#include "adb/child_state.h"
#include "adb/platform_tools.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/process/process.h"

namespace tarnwick::adb {

using support::Result;
using support::Status;

namespace {

constexpr std::string_view kIntrusionLogActivity =
    "com.google.android.gms/.intrusiondetection.ui.retrieval.IntrusionDetectionRetrievalActivity";

std::string Trimmed(std::string_view text) {
  return std::string(support::TrimSpace(text));
}

}  // namespace

ADB::ADB() : state_(std::make_unique<ChildState>()) {}
ADB::~ADB() = default;
ADB::ADB(ADB&&) noexcept = default;
ADB& ADB::operator=(ADB&&) noexcept = default;

Result<ADB> ADB::New(std::chrono::milliseconds no_answer_limit) {
  ADB adb;
  adb.SetNoAnswerLimit(no_answer_limit);
  if (auto deployed = DeployAssets(adb.deployed_tools_); !deployed) {
    return std::unexpected(
        support::Wrap(deployed.error(), "failed to find a usable adb executable"));
  }
  auto found = FindAdbProgram();
  if (!found) {
    return std::unexpected(support::Wrap(found.error(), "failed to find a usable adb executable"));
  }
  adb.ExePath = std::move(*found);
  log::Debugf("ADB found at path: {}", adb.ExePath);
  if (auto devices = adb.Devices(); !devices) return std::unexpected(devices.error());
  return adb;
}

void ADB::SetNoAnswerLimit(std::chrono::milliseconds limit) {
  state_->waits.SetNoAnswerLimit(limit);
}

std::chrono::milliseconds ADB::NoAnswerLimit() const {
  return state_->waits.NoAnswerLimit();
}

CommandOutput ADB::Exec(const std::vector<std::string>& args) const {
  support::process::Captured out = RunCaptured(WithSerial(args));
  return {std::move(out.output), std::move(out.status)};
}

Status ADB::ExecStream(const std::vector<std::string>& args, support::Writer& sink,
                       std::chrono::milliseconds time_limit) const {
  return RunStreamed(WithSerial(args), sink, time_limit);
}

CommandOutput ADB::Shell(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"shell"};
  full.insert(full.end(), args.begin(), args.end());
  CommandOutput out = Exec(full);
  // Trimmed in place: a file listing can run to many megabytes.
  const std::string_view kept = support::TrimSpace(out.text);
  const size_t start = static_cast<size_t>(kept.data() - out.text.data());
  out.text.resize(start + kept.size());
  out.text.erase(0, start);
  return out;
}

Status ADB::ShellStream(const std::vector<std::string>& args, support::Writer& sink) const {
  std::vector<std::string> full{"shell"};
  full.insert(full.end(), args.begin(), args.end());
  return ExecStream(full, sink);
}

Result<std::string> ADB::GetState() const {
  log::Debug("Starting get-state");
  CommandOutput out = Exec({"get-state"});
  if (!out.ok()) {
    log::Debug("get-state failed");
    return std::unexpected(out.status.error());
  }
  log::Debug("get-state ok");
  return Trimmed(out.text);
}

Status ADB::OpenIntrusionLogsScreen() const {
  CommandOutput out = Shell({"am", "start", "-n", std::string(kIntrusionLogActivity)});
  if (!out.ok()) {
    const support::Error& err = out.status.error();
    return std::unexpected(
        support::Wrapf(err, "failed to start IL activity: {}: {}", err, Trimmed(out.text)));
  }
  return {};
}

Result<bool> ADB::FileExists(const std::string& path) const {
  CommandOutput out = Shell({"[", "-f", support::ShellQuote(path), "] || echo 1"});
  if (!out.ok()) return std::unexpected(out.status.error());
  return Trimmed(out.text) != "1";
}

support::Status ADB::RemoveDeployedTools() {
  return CleanAssets(deployed_tools_);
}

bool ADB::Interrupted() const {
  return support::process::Stopped();
}

}  // namespace tarnwick::adb
