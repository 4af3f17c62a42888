#include "adb/adb.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "adb/device_list.h"
#include "adb/platform_tools.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/digest/sha256.h"
#include "support/paths/file_system.h"
#include "support/paths/no_follow.h"
#include "support/paths/paths.h"
#include "support/process/process.h"

namespace tarnwick::adb {

namespace process = support::process;
using support::Errorf;
using support::Quote;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kAdbName = "adb";
constexpr std::string_view kIntrusionLogActivity =
    "com.google.android.gms/.intrusiondetection.ui.retrieval.IntrusionDetectionRetrievalActivity";

bool IsExecutableFile(const std::string& path) {
  auto st = support::paths::Stat(path);
  return st && st->type == support::paths::FileType::kRegular && (st->mode & 0111) != 0;
}

// The first executable `adb` in an absolute PATH entry. An empty or relative
// entry would resolve against the working directory, and a program is never
// taken from there implicitly, so such entries are skipped.
std::optional<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view dir : support::Split(path, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = support::paths::Join(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string Trimmed(std::string_view text) {
  return std::string(support::TrimSpace(text));
}

using Clock = std::chrono::steady_clock;

// adb's own reason for a failure: the first non-empty line of its standard
// error, skipping the server's start-up notices ("* daemon not running; ...",
// "* daemon started successfully"), which come before the reason when a
// command had to start the server.
std::string_view FailureReason(std::string_view error_head) {
  for (std::string_view line : support::Split(error_head, "\n")) {
    line = support::TrimSpace(line);
    if (line.empty() || line.starts_with("* daemon ")) continue;
    return line;
  }
  return {};
}

// The first "adb: error: " line of a transfer's standard output.
std::string_view TransferError(std::string_view output) {
  for (std::string_view line : support::Split(output, "\n")) {
    line = support::TrimSpace(line);
    if (line.starts_with("adb: error: ")) return line;
  }
  return {};
}

// What a LostPhoneWatch has seen. A mutex, because the client may run
// commands from several threads.
struct LostPhoneState {
  std::mutex mutex;
  bool watching = false;
  std::optional<std::string> reason;  // adb's words when it reported the phone gone
};

LostPhoneState& LostPhone() {
  static LostPhoneState state;
  return state;
}

std::optional<support::Error> LostPhoneError() {
  LostPhoneState& state = LostPhone();
  std::lock_guard lock(state.mutex);
  if (!state.watching || !state.reason) return std::nullopt;
  return Errorf("the phone was lost: {}", *state.reason).WithKind(support::ErrorKind::kPhoneLost);
}

// Keeps the reason of the first answer, while a watch lives, that says the
// phone is gone.
void NoteReason(std::string_view reason) {
  if (!SaysPhoneGone(reason)) return;
  LostPhoneState& state = LostPhone();
  {
    std::lock_guard lock(state.mutex);
    if (!state.watching || state.reason) return;
    state.reason = std::string(reason);
  }
  log::Debugf("The phone is gone ({}): the module's remaining phone commands fail without adb",
              reason);
}

// Whether adb's reason says the phone refused access, in any letter case.
bool SaysPermissionDenied(std::string_view reason) {
  constexpr std::string_view kDenied = "permission denied";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto found = std::search(reason.begin(), reason.end(), kDenied.begin(), kDenied.end(),
                           [&](char a, char b) { return lower(a) == b; });
  return found != reason.end();
}

// Whether adb's or the phone's reason says the file is not there.
bool SaysNoSuchFile(std::string_view reason) {
  return reason.find("No such file or directory") != std::string_view::npos;
}

// Whether adb's reason says the disk it wrote to refused the bytes (a pull
// onto a full or failing host disk).
bool SaysWriteRefused(std::string_view reason) {
  for (std::string_view said :
       {"No space left on device", "Disk quota exceeded", "Input/output error"}) {
    if (reason.find(said) != std::string_view::npos) return true;
  }
  return false;
}

// Adds adb's reason to a failed status; the status stays reachable. The
// reason also gives the error its kind: the phone gone, access refused, a
// refused write, or no such file.
Status WithReason(Status status, std::string_view error_head) {
  if (status) return status;
  std::string_view reason = FailureReason(error_head);
  if (reason.empty()) return status;
  support::Error error = support::Wrapf(status.error(), "{}: {}", status.error(), reason);
  if (SaysPhoneGone(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kPhoneLost);
  } else if (SaysPermissionDenied(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kPermissionDenied);
  } else if (SaysWriteRefused(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kWriteRefused);
  } else if (SaysNoSuchFile(reason)) {
    error = std::move(error).WithKind(support::ErrorKind::kNotFound);
  }
  return std::unexpected(std::move(error));
}

// One DEBUG record per adb child: what ran, how it ended, how long it took
// and what it printed, so that the log shows everything done to the phone.
void LogChild(const process::Command& command, const Status& status, Clock::time_point started,
              std::string_view output) {
  std::string argv = support::Quote(command.program);
  for (const std::string& arg : command.args) argv += " " + support::Quote(arg);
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
                                   std::function<Status()> check) const {
  if (auto lost = LostPhoneError()) return {{}, {}, std::unexpected(std::move(*lost))};
  process::Command command{ExePath, std::move(args), time_limit, std::move(check)};
  const Clock::time_point started = Clock::now();
  process::Captured out = process::Output(command, mode);
  std::string_view error_head = out.error_head;
  if (reason == Reason::kTransfer && FailureReason(error_head).empty()) {
    error_head = TransferError(out.output);
  }
  out.status = WithReason(std::move(out.status), error_head);
  support::digest::Sha256 digest;
  digest.Update(out.output);
  LogChild(command, out.status, started,
           OutputFacts(digest, mode == process::Stderr::kMergeWithStdout
                                   ? "standard output and standard error"
                                   : "standard output"));
  if (!out.status) NoteReason(FailureReason(error_head));
  return out;
}

Status ADB::RunStreamed(std::vector<std::string> args, support::Writer& sink,
                        std::chrono::milliseconds time_limit) const {
  if (auto lost = LostPhoneError()) return std::unexpected(std::move(*lost));
  process::Command command{ExePath, std::move(args), time_limit, {}};
  const Clock::time_point started = Clock::now();
  // What the sink took, digested on its way.
  support::digest::Sha256Writer digesting(sink);
  std::string error_head;
  // Two statements: the reason may only be read once the child has ended
  // (function arguments are evaluated in no fixed order).
  Status streamed = process::Stream(command, digesting, process::Stderr::kCapture, &error_head);
  Status status = WithReason(std::move(streamed), error_head);
  LogChild(command, status, started, OutputFacts(digesting, "standard output"));
  if (!status) NoteReason(FailureReason(error_head));
  return status;
}

Status ADB::RunDiscarded(std::vector<std::string> args) const {
  if (auto lost = LostPhoneError()) return std::unexpected(std::move(*lost));
  process::Command command{ExePath, std::move(args)};
  const Clock::time_point started = Clock::now();
  std::string error_head;
  Status ran = process::Run(command, &error_head);
  Status status = WithReason(std::move(ran), error_head);
  LogChild(command, status, started, "standard output discarded");
  if (!status) NoteReason(FailureReason(error_head));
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

Status ADB::FindExe() {
  if (auto deployed = DeployAssets(); !deployed) return deployed;
  if (auto found = LookPath(kAdbName)) {
    ExePath = *found;
    return {};
  }
  auto exe = support::paths::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  ExePath = support::paths::Join(exe->substr(0, exe->rfind('/') + 1), kAdbName);
  if (!support::paths::Stat(ExePath)) {
    log::Debugf("ADB doesn't exist at {}", ExePath);
    return support::Fail("Impossible to find ADB");
  }
  return {};
}

Result<ADB> ADB::New() {
  ADB adb;
  if (auto found = adb.FindExe(); !found) {
    return std::unexpected(support::Wrap(found.error(), "failed to find a usable adb executable"));
  }
  log::Debugf("ADB found at path: {}", adb.ExePath);
  log::Debug("Killing existing ADB server if running");
  (void)adb.KillServer();
  if (auto devices = adb.Devices(); !devices) return std::unexpected(devices.error());
  return adb;
}

CommandOutput ADB::Exec(const std::vector<std::string>& args) const {
  process::Captured out = RunCaptured(WithSerial(args));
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

Status ADB::ConfirmStillThere() const {
  CommandOutput out = Exec({"get-state"});
  std::string_view state = support::TrimSpace(out.text);
  if (out.ok() && state == "device") return {};
  const std::string said =
      out.ok() ? fmt::format("the phone is {}", Quote(state)) : out.status.error().message();
  // Whatever adb answered, the phone is no longer reachable as a device:
  // a watch that lives sees it lost.
  {
    LostPhoneState& lost = LostPhone();
    std::lock_guard lock(lost.mutex);
    if (lost.watching && !lost.reason) lost.reason = said;
  }
  return std::unexpected(Errorf("the phone went away during the copy: {}", said)
                             .WithKind(support::ErrorKind::kPhoneLost));
}

CommandOutput ADB::Pull(const std::string& remote, const std::string& local,
                        const ReadLimits& limits) const {
  // adb opens the local file itself and would follow a link planted there
  // (or block on a FIFO), so the name is checked right before adb runs.
  if (auto safe = support::paths::RefuseLink(local); !safe)
    return {{}, std::unexpected(safe.error())};
  std::function<Status()> size_check;
  if (limits.bytes > 0) {
    // adb writes the copy itself, so its size is looked at on the disk.
    size_check = [&local, limit = limits.bytes]() -> Status {
      auto st = support::paths::Lstat(local);
      if (st && st->size > limit) return std::unexpected(SizeLimitError(limit));
      return {};
    };
  }
  process::Captured pulled =
      RunCaptured(WithSerial({"pull", remote, local}), process::Stderr::kCapture, Reason::kTransfer,
                  limits.time, std::move(size_check));
  CommandOutput out{std::move(pulled.output), std::move(pulled.status)};
  if (!out.ok() && process::Stopped() && support::paths::Stat(local)) {
    // adb writes straight into the local name, so a copy cut short by an
    // interrupted run stays there with what had arrived.
    log::Warningf("{} was being copied when the acquisition was interrupted and is incomplete",
                  support::Quote(local));
  }
  return out;
}

support::Error SizeLimitError(std::uint64_t limit_bytes) {
  return Errorf("size limit of {} bytes reached", limit_bytes)
      .WithKind(support::ErrorKind::kLimitReached);
}

bool ADB::Interrupted() const {
  return process::Stopped();
}

std::optional<support::Error> ADB::PhoneLost() const {
  return LostPhoneError();
}

CommandOutput ADB::Push(const std::string& local, const std::string& remote) const {
  process::Captured pushed = RunCaptured(WithSerial({"push", local, remote}),
                                         process::Stderr::kCapture, Reason::kTransfer);
  return {std::move(pushed.output), std::move(pushed.status)};
}

Status ADB::Backup(const std::string& argument) const {
  process::Captured out = RunCaptured(WithSerial({"backup", "-nocompress", argument}),
                                      process::Stderr::kMergeWithStdout);
  if (!out.status) {
    const support::Error& err = out.status.error();
    return std::unexpected(support::Wrapf(err, "{}: {}", err, out.output));
  }
  return {};
}

Status ADB::Bugreport() const {
  return RunDiscarded(WithSerial({"bugreport", "bugreport.zip"}));
}

Status ADB::OpenIntrusionLogsScreen() const {
  CommandOutput out = Shell({"am", "start", "-n", std::string(kIntrusionLogActivity)});
  if (!out.ok()) {
    return std::unexpected(
        Errorf("failed to start IL activity: {}: {}", out.status.error(), Trimmed(out.text)));
  }
  return {};
}

Result<bool> ADB::FileExists(const std::string& path) const {
  CommandOutput out = Shell({"[", "-f", support::ShellQuote(path), "] || echo 1"});
  if (!out.ok()) return std::unexpected(out.status.error());
  return Trimmed(out.text) != "1";
}

Result<std::vector<std::string>> ADB::Devices() const {
  process::Captured out = RunCaptured({"devices"});
  if (!out.status) {
    return std::unexpected(support::Wrap(out.status.error(), "failed to use the adb executable"));
  }
  std::vector<std::string> serials = ParseDevices(out.output);
  for (const std::string& serial : serials) log::Debug("Found new device: ", serial);
  return serials;
}

Result<std::string> ADB::KillServer() const {
  log::Debug("Killing adb server");
  process::Captured out = RunCaptured({"kill-server"});
  if (!out.status) {
    log::Debug("kill-server failed");
    return std::unexpected(out.status.error());
  }
  log::Debug("kill-server ok");
  return Trimmed(out.output);
}

Result<std::string> ADB::SetSerial(const std::string& requested) {
  auto devices = Devices();
  if (!devices) return std::unexpected(devices.error());
  std::string wanted = Trimmed(requested);
  if (devices->empty()) return support::Fail("no devices detected over ADB");
  if (!wanted.empty()) {
    // adb matches -s exactly, so the device is addressed by its own spelling;
    // an exact match wins over one that differs only in letter case.
    const std::string* match = nullptr;
    for (const std::string& listed : *devices) {
      if (listed == wanted) {
        match = &listed;
        break;
      }
      if (match == nullptr && support::EqualFold(listed, wanted)) match = &listed;
    }
    if (match != nullptr) {
      Serial = *match;
      return Serial;
    }
    return std::unexpected(Errorf("serial {} not found in the device list", wanted));
  }
  if (devices->size() > 1) {
    return support::Fail(
        "multiple devices connected, please stop Tarnwick and provide a serial number");
  }
  Serial.clear();
  return std::string();
}

bool SaysPhoneGone(std::string_view reason) {
  if (reason.starts_with("adb: ")) reason.remove_prefix(5);
  if (!reason.starts_with("error: ")) return false;
  reason.remove_prefix(7);
  constexpr std::string_view kFeatureSet = "failed to get feature set: ";
  if (reason.starts_with(kFeatureSet)) reason.remove_prefix(kFeatureSet.size());
  // adb's own words for a device it cannot reach (its transport states).
  for (std::string_view gone :
       {"no devices/emulators found", "device offline", "device unauthorized.",
        "device still connecting", "device still authorizing"}) {
    if (reason == gone) return true;
  }
  return reason.starts_with("device '") && reason.ends_with("' not found");
}

LostPhoneWatch::LostPhoneWatch() {
  LostPhoneState& state = LostPhone();
  std::lock_guard lock(state.mutex);
  state.watching = true;
  state.reason.reset();
}

LostPhoneWatch::~LostPhoneWatch() {
  LostPhoneState& state = LostPhone();
  std::lock_guard lock(state.mutex);
  state.watching = false;
  state.reason.reset();
}

std::optional<support::Error> LostPhoneWatch::Lost() const {
  return LostPhoneError();
}

namespace {
ADB& ClientStorage() {
  static ADB client;
  return client;
}
}  // namespace

ADB& Client() {
  return ClientStorage();
}
void SetClient(ADB client) {
  ClientStorage() = std::move(client);
}

}  // namespace tarnwick::adb
