// What the adb children of one client run under, for the client's life: the
// lost phone a LostPhoneWatch sees, the limits and waits (waits.h), and
// whether one of them started the adb server. Internal to src/adb: the
// client owns one (ADB), the watches set it, every child reads it. Each part
// locks on its own, because the client may run commands from several
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adb/waits.h"
#include "support/base/error.h"

namespace tarnwick::adb {

// The phone as the client's LostPhoneWatch sees it.
class LostPhone {
 public:
  // A watch begins (Start) or ends (End); either forgets what was seen.
  void Start();
  void End();
  // Whether a watch lives and has not yet seen the phone gone.
  bool Watching() const;
  // Once a watch saw the phone gone: the lost-phone error (kPhoneLost,
  // naming adb's reason) that every further command meets.
  std::optional<support::Error> Error() const;
  // Keeps adb's reason for a failed command when it says the phone is gone
  // (SaysPhoneGone), a watch lives and it saw nothing yet; logs at DEBUG that
  // the module's remaining commands fail without adb.
  void NoteReason(std::string_view reason);
  // Keeps `said` as the reason whatever it says, under the same conditions,
  // without the DEBUG line: the phone did not answer as a device after a copy.
  void NoteGone(std::string said);

 private:
  mutable std::mutex mutex_;
  bool watching_ = false;
  std::optional<std::string> reason_;  // adb's words when it reported the phone gone
};

// The no-answer limit, the call time limit of CallTimeLimit and what the
// phone's user is waited for.
class Waits {
 public:
  std::chrono::milliseconds NoAnswerLimit() const {
    return std::chrono::milliseconds(no_answer_ms_.load());
  }
  void SetNoAnswerLimit(std::chrono::milliseconds limit);
  // A call's own time limit, or the CallTimeLimit's when it has none (0: none).
  std::chrono::milliseconds Limited(std::chrono::milliseconds own) const {
    return own.count() > 0 ? own : std::chrono::milliseconds(call_time_ms_.load());
  }
  void SetCallTimeLimit(std::chrono::milliseconds limit) { call_time_ms_ = limit.count(); }
  // What the phone's user is waited for; empty: nobody.
  std::string UserWait() const;
  void SetUserWait(std::string what);

 private:
  std::atomic<std::int64_t> no_answer_ms_{kDefaultNoAnswerLimit.count()};
  std::atomic<std::int64_t> call_time_ms_{0};
  mutable std::mutex mutex_;
  std::string user_wait_;
};

struct ChildState {
  LostPhone lost;
  Waits waits;
  // Whether a command started the adb server (adb's start-up notice).
  std::atomic<bool> started_server{false};

  // Notes a start of the adb server that a child's standard error or (from
  // older adb releases) standard output announces at its beginning.
  void NoteServerStart(std::string_view error_head, std::string_view output = {});
};

}  // namespace tarnwick::adb
