// What runs beside one adb child of a client: the caller's check, the
// no-answer limit (on the child's output, or on a progress value such as a
// pulled file's size), the user wait that lifts it, and, while a
// LostPhoneWatch lives, the questions about the phone's state
// (kPhonePollAfter, kPhonePollInterval). Internal to src/adb.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/child_state.h"
#include "support/base/error.h"
#include "support/process/process.h"

namespace tarnwick::adb {

// The command line of a child as the log shows it, every word quoted.
std::string ArgvText(const support::process::Command& command);

class ChildWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A watch for a child of `exe` under `state`; `get_state` is the argument
  // vector that asks the phone's state (with the client's serial).
  ChildWatch(ChildState& state, const std::string& exe, std::vector<std::string> get_state,
             std::function<support::Status()> check, std::function<std::uint64_t()> progress);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // The command's idle limit: silence on the child's own output.
  std::chrono::milliseconds IdleLimit() const;
  // The check the child's command carries, or null when nothing need be watched.
  std::function<support::Status()> Check();
  // The child's status as its caller sees it: the lost-phone error, the
  // no-answer error (ErrorKind::kNoOutput, logged in a WARNING), or the
  // child's own with adb's reason (WithReason).
  support::Status Outcome(support::Status status, std::string_view error_head,
                          const support::process::Command& command);

 private:
  support::Status Look();
  support::Status AskPhone();

  ChildState& state_;
  const std::string& exe_;
  std::vector<std::string> get_state_;
  std::function<support::Status()> check_;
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

}  // namespace tarnwick::adb
