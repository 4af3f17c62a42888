#include "adb/adb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "adb/device_list.h"
#include "adb/platform_tools.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/console/progress.h"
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

// Whether a command started the adb server: its notice comes first, on
// standard error (on standard output from older adb releases).
std::atomic<bool> g_started_server{false};
constexpr std::string_view kServerStarted = "* daemon started successfully";
constexpr size_t kNoticeBytes = 512;

void NoteServerStart(std::string_view error_head, std::string_view output = {}) {
  if (error_head.substr(0, kNoticeBytes).find(kServerStarted) != std::string_view::npos ||
      output.substr(0, kNoticeBytes).find(kServerStarted) != std::string_view::npos) {
    g_started_server = true;
  }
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

// The limit a CallTimeLimit puts on calls without one of their own (0: none).
std::chrono::milliseconds g_call_time_limit{0};

std::chrono::milliseconds Limited(std::chrono::milliseconds own) {
  return own.count() > 0 ? own : g_call_time_limit;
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
std::string ArgvText(const process::Command& command) {
  std::string argv = support::Quote(command.program);
  for (const std::string& arg : command.args) argv += " " + support::Quote(arg);
  return argv;
}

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

// The no-answer limit, and what the phone's user is being waited for (empty:
// nobody).
std::atomic<std::int64_t> g_no_answer_ms{kDefaultNoAnswerLimit.count()};
std::mutex g_user_wait_mutex;
std::string g_user_wait;

std::string UserWaitText() {
  std::lock_guard lock(g_user_wait_mutex);
  return g_user_wait;
}

constexpr std::string_view kPhoneAbsentNote = "waiting for the phone, which is not connected";
// A state question must not itself wait long.
constexpr std::chrono::milliseconds kPhonePollTimeLimit = std::chrono::seconds(5);

bool Watching() {
  LostPhoneState& state = LostPhone();
  std::lock_guard lock(state.mutex);
  return state.watching && !state.reason;
}

// adb's words for a phone that `adb [-s S] get-state` finds gone, or nothing
// when it is there (or when adb could not tell: only a clear answer ends a
// command).
std::optional<std::string> AbsentReason(const std::string& exe, std::vector<std::string> args) {
  process::Command command{exe, std::move(args), kPhonePollTimeLimit};
  process::Captured out = process::Output(command, process::Stderr::kCapture);
  if (!out.status) {
    std::string_view reason = FailureReason(out.error_head);
    if (SaysPhoneGone(reason)) return std::string(reason);
    return std::nullopt;
  }
  // The transport's states that mean adb can no longer reach the phone.
  std::string_view state = support::TrimSpace(out.output);
  if (state == "offline") return "error: device offline";
  if (state == "unauthorized") return "error: device unauthorized.";
  return std::nullopt;
}

// What runs beside one adb child: the caller's check, the no-answer limit
// (on the child's output, or on `progress`) and, while a LostPhoneWatch
// lives, the questions about the phone's state (kPhonePollAfter).
class ChildWatch {
 public:
  ChildWatch(const std::string& exe, std::vector<std::string> get_state,
             std::function<Status()> check, std::function<std::uint64_t()> progress)
      : exe_(exe),
        get_state_(std::move(get_state)),
        check_(std::move(check)),
        progress_(std::move(progress)),
        user_wait_(UserWaitText()),
        limit_(g_no_answer_ms.load()),
        watch_(Watching()),
        started_(Clock::now()),
        last_change_(started_),
        next_poll_(started_ + kPhonePollAfter) {}
  ~ChildWatch() {
    if (absent_) support::console::SetProgressNote("");
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // The command's idle limit: silence on the child's own output.
  std::chrono::milliseconds IdleLimit() const {
    return user_wait_.empty() && !progress_ ? limit_ : std::chrono::milliseconds(0);
  }
  std::function<Status()> Check() {
    if (!check_ && !watch_ && (!progress_ || limit_.count() == 0) &&
        (user_wait_.empty() || limit_.count() == 0)) {
      return nullptr;
    }
    return [this] { return Look(); };
  }

  // The child's status as its caller sees it: the lost-phone error, the
  // no-answer error, or the child's own with adb's reason.
  Status Outcome(Status status, std::string_view error_head, const process::Command& command) {
    if (lost_) return status;  // adb was ended for it; its own words say nothing more
    if (!status && status.error().kind() == support::ErrorKind::kNoOutput) {
      log::Warningf("{} had no answer from the phone for {} and was ended", ArgvText(command),
                    LimitText(limit_));
      return std::unexpected(Errorf("no answer from the phone for {}", LimitText(limit_))
                                 .WithKind(support::ErrorKind::kNoOutput));
    }
    return WithReason(std::move(status), error_head);
  }

 private:
  Status Look() {
    if (check_) {
      if (Status s = check_(); !s) return s;
    }
    const Clock::time_point now = Clock::now();
    if (limit_.count() > 0 && !user_wait_.empty() && !said_waiting_ && now - started_ >= limit_) {
      said_waiting_ = true;
      log::Infof("Still waiting for {} ({} so far)", user_wait_, LimitText(limit_));
    }
    if (limit_.count() > 0 && user_wait_.empty() && progress_) {
      const std::uint64_t value = progress_();
      if (value != last_value_) {
        last_value_ = value;
        last_change_ = now;
      } else if (now - last_change_ >= limit_) {
        return std::unexpected(process::IdleLimitError(limit_));
      }
    }
    if (watch_ && now >= next_poll_) return AskPhone();
    return {};
  }

  Status AskPhone() {
    std::optional<std::string> absent = AbsentReason(exe_, get_state_);
    next_poll_ = Clock::now() + kPhonePollInterval;
    if (!absent) {
      if (absent_) support::console::SetProgressNote("");
      absent_ = false;
      return {};
    }
    if (!absent_) {
      // Once may be a phone that reconnects (a USB reset); twice is a phone gone.
      absent_ = true;
      support::console::SetProgressNote(std::string(kPhoneAbsentNote));
      log::Debugf("The phone is not connected ({}); adb waits for it", *absent);
      return {};
    }
    lost_ = true;
    NoteReason(*absent);
    return std::unexpected(
        Errorf("the phone was lost: {}", *absent).WithKind(support::ErrorKind::kPhoneLost));
  }

  const std::string& exe_;
  std::vector<std::string> get_state_;
  std::function<Status()> check_;
  std::function<std::uint64_t()> progress_;
  std::string user_wait_;
  std::chrono::milliseconds limit_;
  bool watch_;
  Clock::time_point started_;
  std::uint64_t last_value_ = 0;
  Clock::time_point last_change_;
  Clock::time_point next_poll_;
  bool said_waiting_ = false;
  bool absent_ = false;
  bool lost_ = false;
};

}  // namespace

process::Captured ADB::RunCaptured(std::vector<std::string> args, process::Stderr mode,
                                   Reason reason, std::chrono::milliseconds time_limit,
                                   std::function<Status()> check,
                                   std::function<std::uint64_t()> progress) const {
  if (auto lost = LostPhoneError()) return {{}, {}, std::unexpected(std::move(*lost))};
  ChildWatch watch(ExePath, WithSerial({"get-state"}), std::move(check), std::move(progress));
  process::Command command{ExePath, std::move(args), Limited(time_limit), watch.Check(),
                           watch.IdleLimit()};
  const Clock::time_point started = Clock::now();
  process::Captured out = process::Output(command, mode);
  NoteServerStart(out.error_head, out.output);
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
  if (!out.status) NoteReason(FailureReason(error_head));
  return out;
}

Status ADB::RunStreamed(std::vector<std::string> args, support::Writer& sink,
                        std::chrono::milliseconds time_limit) const {
  if (auto lost = LostPhoneError()) return std::unexpected(std::move(*lost));
  ChildWatch watch(ExePath, WithSerial({"get-state"}), {}, {});
  process::Command command{ExePath, std::move(args), Limited(time_limit), watch.Check(),
                           watch.IdleLimit()};
  const Clock::time_point started = Clock::now();
  // What the sink took, digested on its way.
  support::digest::StagedSha256Writer digesting(sink);
  std::string error_head;
  // Two statements: the reason may only be read once the child has ended
  // (function arguments are evaluated in no fixed order).
  Status streamed = process::Stream(command, digesting, process::Stderr::kCapture, &error_head);
  NoteServerStart(error_head);
  Status status = watch.Outcome(std::move(streamed), error_head, command);
  LogChild(command, status, started, OutputFacts(digesting, "standard output"));
  if (!status) NoteReason(FailureReason(error_head));
  return status;
}

Status ADB::RunDiscarded(std::vector<std::string> args) const {
  if (auto lost = LostPhoneError()) return std::unexpected(std::move(*lost));
  ChildWatch watch(ExePath, WithSerial({"get-state"}), {}, {});
  process::Command command{ExePath, std::move(args), Limited({}), watch.Check(), watch.IdleLimit()};
  const Clock::time_point started = Clock::now();
  std::string error_head;
  Status ran = process::Run(command, &error_head);
  NoteServerStart(error_head);
  Status status = watch.Outcome(std::move(ran), error_head, command);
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
  // adb prints nothing while it copies: the growing file shows the phone answering.
  auto copied = [&local]() -> std::uint64_t {
    auto st = support::paths::Lstat(local);
    return st ? st->size : 0;
  };
  process::Captured pulled =
      RunCaptured(WithSerial({"pull", remote, local}), process::Stderr::kCapture, Reason::kTransfer,
                  limits.time, std::move(size_check), copied);
  CommandOutput out{std::move(pulled.output), std::move(pulled.status)};
  if (!out.ok() && process::Stopped() && support::paths::Stat(local)) {
    // adb writes straight into the local name, so a copy cut short by an
    // interrupted run stays there with what had arrived.
    log::Warningf("{} was being copied when the acquisition was interrupted and is incomplete",
                  support::Quote(local));
  }
  return out;
}

void SetNoAnswerLimit(std::chrono::milliseconds limit) {
  g_no_answer_ms = std::max<std::int64_t>(limit.count(), 0);
}

std::chrono::milliseconds NoAnswerLimit() {
  return std::chrono::milliseconds(g_no_answer_ms.load());
}

std::string LimitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms > 0 && ms % 60000 == 0) return fmt::format("{} min", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

UserWait::UserWait(std::string what) {
  std::lock_guard lock(g_user_wait_mutex);
  g_user_wait = std::move(what);
}

UserWait::~UserWait() {
  std::lock_guard lock(g_user_wait_mutex);
  g_user_wait.clear();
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
  UserWait confirming("the phone's user to confirm the backup");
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
  auto listed = ListDevices();
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> serials;
  for (ListedDevice& device : *listed) serials.push_back(std::move(device.serial));
  return serials;
}

Result<std::vector<ListedDevice>> ADB::ListDevices() const {
  process::Captured out = RunCaptured({"devices"});
  if (!out.status) {
    return std::unexpected(support::Wrap(out.status.error(), "failed to use the adb executable"));
  }
  std::vector<ListedDevice> devices = ParseDeviceStates(out.output);
  for (const ListedDevice& device : devices) log::Debug("Found new device: ", device.serial);
  return devices;
}

bool ADB::StartedServer() {
  return g_started_server.load();
}

bool ADB::StopServerIfOwned() const {
  if (!StartedServer()) {
    log::Debug("Leaving the adb server running: this run did not start it");
    return false;
  }
  auto listed = ListDevices();
  if (!listed) {
    // Without the list, other phones may be attached.
    log::Debugf("Leaving the adb server running: {}", listed.error());
    return false;
  }
  std::vector<ListedDevice> others;
  for (const ListedDevice& device : *listed) {
    if (Serial.empty() ? listed->size() > 1 : device.serial != Serial) others.push_back(device);
  }
  if (!others.empty()) {
    log::Debugf("Leaving the adb server running: other devices are attached to it: {}",
                DescribeDevices(others));
    return false;
  }
  return KillServer().has_value();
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

CallTimeLimit::CallTimeLimit(std::chrono::milliseconds limit) {
  g_call_time_limit = limit;
}

CallTimeLimit::~CallTimeLimit() {
  g_call_time_limit = std::chrono::milliseconds(0);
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
