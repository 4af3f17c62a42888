// The adb client: the program's only way to reach the phone. Every operation
// is one run of the `adb` program with an argument vector; "-s <serial>" comes
// first whenever a serial is selected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/device_list.h"
#include "support/base/error.h"
#include "support/base/io.h"
#include "support/process/process.h"

namespace tarnwick::adb {

struct FileInfo;  // collector.h
// Receives listed files one by one, so that a long listing need not be held
// as a list of records as well as a text. The record is valid only during
// the call: listings reuse it for the next line.
using FileSink = std::function<void(const FileInfo&)>;

struct Package;  // packages.h

// What an adb command printed on standard output, with its outcome. The text
// is kept also when the command failed, so callers can record it.
struct CommandOutput {
  std::string text;
  support::Status status;
  bool ok() const { return status.has_value(); }
};

// Bounds on reading a phone file that may never end: a kernel log that
// waits for new messages, a FIFO, a device, a file that keeps growing. A
// zero leaves that side unbounded. A read that reaches a bound fails with
// ErrorKind::kLimitReached and keeps what had arrived.
struct ReadLimits {
  std::chrono::milliseconds time{0};
  std::uint64_t bytes = 0;
  bool any() const { return time.count() > 0 || bytes > 0; }
};

// The error of a read that reached its size limit.
support::Error SizeLimitError(std::uint64_t limit_bytes);

// How long an adb child may go without a sign from the phone (output, or a
// pulled file that grows) before it is ended, logged in a WARNING, and its
// command fails with "no answer from the phone for 10 min"
// (ErrorKind::kNoOutput). Zero: no limit. Process-wide; the driver sets it.
inline constexpr std::chrono::milliseconds kDefaultNoAnswerLimit = std::chrono::minutes(10);
void SetNoAnswerLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds NoAnswerLimit();
// "10 min", "30 s" or "1500 ms": a limit as messages show it.
std::string LimitText(std::chrono::milliseconds limit);

// While one lives, the adb children of this process wait for the phone's
// user (`what`: "the phone's user to confirm the backup"): they have no
// no-answer limit, and once that limit has passed an INFO line says that the
// run still waits. One at a time.
class UserWait {
 public:
  explicit UserWait(std::string what);
  ~UserWait();
  UserWait(const UserWait&) = delete;
  UserWait& operator=(const UserWait&) = delete;
};

// While a LostPhoneWatch lives, an adb child that has run this long has
// the phone's state asked (`adb get-state`) every kPhonePollInterval: once
// the phone is seen gone, progress lines say "waiting for the phone, which
// is not connected"; seen gone twice in a row, the child is ended and fails
// with the lost-phone error, as if adb itself had said so. adb would wait
// for a phone that has left (a bugreport waits "for device") without end.
inline constexpr std::chrono::milliseconds kPhonePollAfter = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kPhonePollInterval = std::chrono::seconds(3);

class ADB {
 public:
  std::string ExePath;  // the adb program every operation runs
  std::string Serial;   // selected device; empty addresses the only device

  // Finds adb and checks that `adb devices` runs. A running adb server is
  // left alone: other runs and the user's own adb work may be using it.
  static support::Result<ADB> New();

  CommandOutput Exec(const std::vector<std::string>& args) const;
  // Streams standard output of `adb [-s S] <args...>` into `sink` (exec-out
  // copies). A `time_limit` above zero kills adb once it has run that long
  // (the call then fails with "time limit of <N> s reached").
  support::Status ExecStream(const std::vector<std::string>& args, support::Writer& sink,
                             std::chrono::milliseconds time_limit = {}) const;
  // `adb [-s S] shell <args...>`; the text is trimmed of surrounding white space.
  CommandOutput Shell(const std::vector<std::string>& args) const;
  // The same command with its standard output written into `sink` as it
  // arrives, untrimmed, so that a long listing is never held whole; fails as
  // Shell does (or with the sink's error, the child then killed).
  support::Status ShellStream(const std::vector<std::string>& args, support::Writer& sink) const;
  support::Result<std::string> GetState() const;
  // After a copy that adb reported whole: whether the phone is still there
  // (`get-state` answers "device"). adb ends a stream whose connection
  // closed half-way with status 0 and nothing on standard error, so a copy
  // counts only once this holds. Fails with ErrorKind::kPhoneLost: "the
  // phone went away during the copy: <adb's answer>".
  support::Status ConfirmStillThere() const;
  // `adb [-s S] pull <remote> <local>`. Fails without running adb when a
  // symbolic link, FIFO, device or folder is at `local` ("<local>: symbolic
  // link not followed" or "<local>: not a regular file"). With `limits`, adb
  // is killed once it has run that long or `local` has grown past the size
  // (the file then keeps what adb wrote), and the pull fails with the
  // limit's error.
  CommandOutput Pull(const std::string& remote, const std::string& local,
                     const ReadLimits& limits = {}) const;
  CommandOutput Push(const std::string& local, const std::string& remote) const;
  // `adb backup -nocompress <argument>` (adb writes backup.ab into the
  // working folder); fails with adb's error followed by what it printed.
  support::Status Backup(const std::string& argument) const;
  // `adb bugreport bugreport.zip` into the working folder.
  support::Status Bugreport() const;
  // Opens the phone's intrusion-log retrieval screen (`am start -n ...`).
  // Fails with "failed to start IL activity: <error>: <output>".
  support::Status OpenIntrusionLogsScreen() const;
  // Whether `path` names a regular file on the phone.
  support::Result<bool> FileExists(const std::string& path) const;
  // Whether the run was interrupted, so that every operation now fails at
  // once without running adb.
  bool Interrupted() const;
  // While a LostPhoneWatch lives: the failure that every operation meets
  // since adb reported the phone gone, or nothing.
  std::optional<support::Error> PhoneLost() const;
  support::Result<std::vector<std::string>> Devices() const;
  // The attached devices with their states; fails as Devices does.
  support::Result<std::vector<ListedDevice>> ListDevices() const;

  // Remote file listing with the phone's own find (files.cpp, where the
  // command lines and parsing rules are described). `path` is an absolute
  // phone path.
  //
  // Every path below `path`, the path itself first, in find's walk order.
  // Never fails: an unreadable or missing folder lists what find printed,
  // perhaps nothing.
  support::Result<std::vector<std::string>> ListFiles(const std::string& path) const;
  // The regular files below `path` with time, mode, size, owner and group.
  // Fails with the command's error (also when only a part was unreadable).
  support::Result<std::vector<FileInfo>> FindFullCommand(const std::string& path) const;
  support::Status FindFullCommand(const std::string& path, const FileSink& sink) const;
  // The regular files below `path`, with only the path filled. Fails as
  // FindFullCommand.
  support::Result<std::vector<FileInfo>> FindLimitedCommand(const std::string& path) const;
  support::Status FindLimitedCommand(const std::string& path, const FileSink& sink) const;
  // The package inventory (packages.h): every listed package with its APK
  // files and, unless `fast`, their digests computed on the phone. Fails only
  // when all three listings fail: "failed to launch `pm list packages`
  // command: <last error>"; every other failure is logged and leaves fields empty.
  support::Result<std::vector<Package>> GetPackages(bool fast) const;
  support::Result<std::string> KillServer() const;
  // Whether an adb command of this process started the adb server (adb
  // says so: "* daemon started successfully").
  static bool StartedServer();
  // Stops the adb server only when this process started it and no device
  // but the selected one is attached to it: a server found running belongs
  // to someone else (another run, the user's own adb work), and stopping it
  // would disconnect their phones. Says at DEBUG why a server is left;
  // returns whether it stopped the server.
  bool StopServerIfOwned() const;
  // Selects the device to work on; see the .cpp for the rules.
  support::Result<std::string> SetSerial(const std::string& requested);

 private:
  support::Status FindExe();
  // Every adb child runs through one of these three: they add adb's reason
  // (its first standard error line) to a failure and log one DEBUG record of
  // the child (arguments, status, duration, output size and SHA-256). While
  // a LostPhoneWatch has seen the phone gone they fail at once instead.
  // adb's file transfers print their errors on standard output: with
  // Reason::kTransfer a failure without a standard error reason takes the
  // first "adb: error: " line printed there.
  enum class Reason { kStderr, kTransfer };
  // `progress`, when given, is what shows the phone still answering (a
  // pulled file's size) instead of the child's output.
  support::process::Captured RunCaptured(
      std::vector<std::string> args,
      support::process::Stderr mode = support::process::Stderr::kCapture,
      Reason reason = Reason::kStderr, std::chrono::milliseconds time_limit = {},
      std::function<support::Status()> check = {},
      std::function<std::uint64_t()> progress = {}) const;
  support::Status RunStreamed(std::vector<std::string> args, support::Writer& sink,
                              std::chrono::milliseconds time_limit = {}) const;
  support::Status RunDiscarded(std::vector<std::string> args) const;
  std::vector<std::string> WithSerial(const std::vector<std::string>& args) const;
};

// While it lives, every adb call that has no time limit of its own ends
// after `limit` (the call then fails with the time limit's error): for the
// steps that finish an interrupted run, which must not wait behind a busy
// phone. One at a time.
class CallTimeLimit {
 public:
  explicit CallTimeLimit(std::chrono::milliseconds limit);
  ~CallTimeLimit();
  CallTimeLimit(const CallTimeLimit&) = delete;
  CallTimeLimit& operator=(const CallTimeLimit&) = delete;
};

// The process-wide client, set once by the driver.
ADB& Client();
void SetClient(ADB client);

// Whether adb's reason for a failed command (FailureReason) says that the
// phone cannot be reached any more: "error: no devices/emulators found",
// "error: device offline", "error: device '<serial>' not found", and the
// other states of a device that left ("device unauthorized.", "device still
// connecting", "device still authorizing"), also as a transfer's "adb:
// error: failed to get feature set: <state>".
bool SaysPhoneGone(std::string_view reason);

// Watches, while it lives, for adb reporting the phone gone (SaysPhoneGone).
// From the first such answer on, every further adb operation of any client
// fails at once with "the phone was lost: <adb's reason>" without running
// adb: the commands left could only fail too, and none then waits on or
// repeats what the phone can no longer answer. The driver holds one around
// each module, so that a module that lost the phone is known to have failed
// and the next module tries the phone again. One watch at a time.
class LostPhoneWatch {
 public:
  LostPhoneWatch();
  ~LostPhoneWatch();
  LostPhoneWatch(const LostPhoneWatch&) = delete;
  LostPhoneWatch& operator=(const LostPhoneWatch&) = delete;

  // "the phone was lost: <adb's reason>" once adb reported the phone gone.
  std::optional<support::Error> Lost() const;
};

}  // namespace tarnwick::adb
