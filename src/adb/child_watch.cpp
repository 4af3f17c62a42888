#include "adb/child_watch.h"

#include <algorithm>
#include <optional>

#include "adb/adb.h"
#include "adb/lost_phone.h"
#include "adb/reasons.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/console/progress.h"

namespace tarnwick::adb {

namespace process = support::process;
using support::Status;

namespace {

constexpr std::string_view kPhoneAbsentNote = "waiting for the phone, which is not connected";
// A state question must not itself wait long.
constexpr std::chrono::milliseconds kPhonePollTimeLimit = std::chrono::seconds(5);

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

}  // namespace

std::string ArgvText(const process::Command& command) {
  std::string argv = support::Quote(command.program);
  for (const std::string& arg : command.args) argv += " " + support::Quote(arg);
  return argv;
}

ChildWatch::ChildWatch(ChildState& state, const std::string& exe,
                       std::vector<std::string> get_state, std::function<Status()> check,
                       std::function<std::uint64_t()> progress)
    : state_(state),
      exe_(exe),
      get_state_(std::move(get_state)),
      check_(std::move(check)),
      progress_(std::move(progress)),
      user_wait_(state.waits.UserWait()),
      limit_(state.waits.NoAnswerLimit()),
      watch_(state.lost.Watching()),
      started_(Clock::now()),
      last_change_(started_),
      next_poll_(started_ + kPhonePollAfter) {}

ChildWatch::~ChildWatch() {
  if (absent_) support::console::SetProgressNote("");
}

std::chrono::milliseconds ChildWatch::IdleLimit() const {
  return user_wait_.empty() && !progress_ ? limit_ : std::chrono::milliseconds(0);
}

std::function<Status()> ChildWatch::Check() {
  if (!check_ && !watch_ && (!progress_ || limit_.count() == 0) &&
      (user_wait_.empty() || limit_.count() == 0)) {
    return nullptr;
  }
  return [this] { return Look(); };
}

Status ChildWatch::Outcome(Status status, std::string_view error_head,
                           const process::Command& command) {
  if (lost_) return status;  // adb was ended for it; its own words say nothing more
  if (!status && status.error().kind() == support::ErrorKind::kNoOutput) {
    log::Warningf("{} had no answer from the phone for {} and was ended", ArgvText(command),
                  LimitText(limit_));
    return std::unexpected(support::Errorf("no answer from the phone for {}", LimitText(limit_))
                               .WithKind(support::ErrorKind::kNoOutput));
  }
  return WithReason(std::move(status), error_head);
}

Status ChildWatch::Look() {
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

Status ChildWatch::AskPhone() {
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
  state_.lost.NoteReason(*absent);
  return std::unexpected(
      support::Errorf("the phone was lost: {}", *absent).WithKind(support::ErrorKind::kPhoneLost));
}

void Waits::SetNoAnswerLimit(std::chrono::milliseconds limit) {
  no_answer_ms_ = std::max<std::int64_t>(limit.count(), 0);
}

std::string Waits::UserWait() const {
  std::lock_guard lock(mutex_);
  return user_wait_;
}

void Waits::SetUserWait(std::string what) {
  std::lock_guard lock(mutex_);
  user_wait_ = std::move(what);
}

std::string LimitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms > 0 && ms % 60000 == 0) return fmt::format("{} min", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

UserWait::UserWait(const ADB& client, std::string what) : client_(client) {
  client_.state_->waits.SetUserWait(std::move(what));
}

UserWait::~UserWait() {
  client_.state_->waits.SetUserWait({});
}

CallTimeLimit::CallTimeLimit(const ADB& client, std::chrono::milliseconds limit) : client_(client) {
  client_.state_->waits.SetCallTimeLimit(limit);
}

CallTimeLimit::~CallTimeLimit() {
  client_.state_->waits.SetCallTimeLimit(std::chrono::milliseconds(0));
}

}  // namespace tarnwick::adb
