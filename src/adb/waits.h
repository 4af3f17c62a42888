// How long a client's adb children may wait: for an answer from the phone,
// for the phone's user, and for the steps that finish an interrupted run.
// Each applies to the one client it is given (ADB), whose children are the
// run's.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::adb {

class ADB;

// How long an adb child may go without a sign from the phone (output, or a
// pulled file that grows) before it is ended, logged in a WARNING, and its
// command fails with ErrorKind::kNoOutput, the message naming the limit
// (LimitText). Zero: no limit. Set per client (ADB::New, ADB::SetNoAnswerLimit).
inline constexpr std::chrono::milliseconds kDefaultNoAnswerLimit = std::chrono::minutes(10);
// "10 min", "30 s" or "1500 ms": a limit as messages show it.
std::string LimitText(std::chrono::milliseconds limit);

// While one lives, the adb children of `client` wait for the phone's user
// (`what`: "the phone's user to confirm the backup"): they have no no-answer
// limit, and once that limit has passed an INFO line says that the run
// still waits. One at a time per client; the client must outlive it.
class UserWait {
 public:
  UserWait(const ADB& client, std::string what);
  ~UserWait();
  UserWait(const UserWait&) = delete;
  UserWait& operator=(const UserWait&) = delete;

 private:
  const ADB& client_;
};

// While it lives, every adb call of `client` that has no time limit of its
// own ends after `limit` (the call then fails with the time limit's error,
// ErrorKind::kLimitReached): for the steps that finish an interrupted run,
// which must not wait behind a busy phone. One at a time per client; the
// client must outlive it.
class CallTimeLimit {
 public:
  CallTimeLimit(const ADB& client, std::chrono::milliseconds limit);
  ~CallTimeLimit();
  CallTimeLimit(const CallTimeLimit&) = delete;
  CallTimeLimit& operator=(const CallTimeLimit&) = delete;

 private:
  const ADB& client_;
};

}  // namespace tarnwick::adb
