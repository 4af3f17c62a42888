// The adb client: the program's only way to reach the phone. Every operation
// is one run of the `adb` program with an argument vector; "-s <serial>" comes
// first whenever a serial is selected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/device_list.h"
#include "adb/lost_phone.h"
#include "adb/platform_tools.h"
#include "adb/waits.h"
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

// The error of a read that reached its size limit (ErrorKind::kLimitReached,
// naming the limit).
support::Error SizeLimitError(std::uint64_t limit_bytes);

struct ChildState;  // child_state.h

// One client per run, built by the driver (or a test) and passed down: the
// phone session (adb::Phone) and everything it reaches use it by reference.
// Besides the program and the serial it holds what its children run under
// (child_state.h): the limits and waits (waits.h), the lost phone a
// LostPhoneWatch sees (lost_phone.h), and whether it started the adb server.
// That state changes as commands run, which they do from const operations,
// so it lives apart from the client's constness. Movable, not copyable.
class ADB {
 public:
  std::string ExePath;  // the adb program every operation runs
  std::string Serial;   // selected device; empty addresses the only device

  // A client with no program yet, the default no-answer limit, no wait and
  // no watch.
  ADB();
  ~ADB();
  ADB(ADB&&) noexcept;
  ADB& operator=(ADB&&) noexcept;
  ADB(const ADB&) = delete;
  ADB& operator=(const ADB&) = delete;

  // Deploys the carried platform tools, finds adb (FindAdbProgram) and
  // checks that `adb devices` runs, its children held to `no_answer_limit`
  // (waits.h). A running adb server is left alone: other runs and the
  // user's own adb work may be using it. Fails with the lookup's error,
  // wrapped, or as Devices does.
  static support::Result<ADB> New(std::chrono::milliseconds no_answer_limit);

  // The no-answer limit of this client's children (waits.h); negative is zero.
  void SetNoAnswerLimit(std::chrono::milliseconds limit);
  std::chrono::milliseconds NoAnswerLimit() const;

  CommandOutput Exec(const std::vector<std::string>& args) const;
  // Streams standard output of `adb [-s S] <args...>` into `sink` (exec-out
  // copies). A `time_limit` above zero kills adb once it has run that long
  // (the call then fails with the time limit's error, kLimitReached).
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
  // counts only once this holds. Fails with ErrorKind::kPhoneLost alone,
  // saying that the phone went away during the copy and what adb answered;
  // a LostPhoneWatch then holds the phone lost.
  support::Status ConfirmStillThere() const;
  // `adb [-s S] pull <remote> <local>`. Fails without running adb when a
  // symbolic link, FIFO, device or folder is at `local` (the refusal of
  // support::paths::RefuseLink). With `limits`, adb is killed once it has
  // run that long or `local` has grown past the size (the file then keeps
  // what adb wrote), and the pull fails with the limit's error.
  CommandOutput Pull(const std::string& remote, const std::string& local,
                     const ReadLimits& limits = {}) const;
  CommandOutput Push(const std::string& local, const std::string& remote) const;
  // `adb backup -nocompress <argument>` (adb writes backup.ab into the
  // working folder), waiting for the phone's user (UserWait); fails with
  // adb's error followed by what it printed.
  support::Status Backup(const std::string& argument) const;
  // `adb bugreport bugreport.zip` into the working folder.
  support::Status Bugreport() const;
  // Opens the phone's intrusion-log retrieval screen (`am start -n ...`).
  // Fails with the command's error, wrapped with what it printed.
  support::Status OpenIntrusionLogsScreen() const;
  // Whether `path` names a regular file on the phone.
  support::Result<bool> FileExists(const std::string& path) const;
  // Whether the run was interrupted (support::process's stop check), so that
  // every operation now fails at once without running adb.
  bool Interrupted() const;
  // While a LostPhoneWatch of this client lives: the lost-phone error that
  // every operation meets since adb reported the phone gone, or nothing.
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
  // when all three listings fail, with the last error wrapped; every other
  // failure is logged and leaves fields empty.
  support::Result<std::vector<Package>> GetPackages(bool fast) const;
  support::Result<std::string> KillServer() const;
  // Whether a command of this client started the adb server (adb says so:
  // "* daemon started successfully").
  bool StartedServer() const;
  // Stops the adb server only when this client started it and no device
  // but the selected one is attached to it: a server found running belongs
  // to someone else (another run, the user's own adb work), and stopping it
  // would disconnect their phones. Says at DEBUG why a server is left;
  // returns whether it stopped the server.
  bool StopServerIfOwned() const;
  // Selects the device to work on; see devices.cpp for the rules.
  support::Result<std::string> SetSerial(const std::string& requested);
  // Removes the platform tool files that New deployed beside the program
  // (CleanAssets; on Windows all three, deployed or found), once; fails
  // with the first removal's error.
  support::Status RemoveDeployedTools();

 private:
  friend class LostPhoneWatch;
  friend class UserWait;
  friend class CallTimeLimit;

  // Every adb child runs through one of these three (child_run.cpp): they
  // add adb's reason (its first standard error line) to a failure and log
  // one DEBUG record of the child (arguments, status, duration, output size
  // and SHA-256). While a LostPhoneWatch has seen the phone gone they fail
  // at once instead. adb's file transfers print their errors on standard
  // output: with Reason::kTransfer a failure without a standard error
  // reason takes the first "adb: error: " line printed there.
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

  std::unique_ptr<ChildState> state_;
  DeployedAssets deployed_tools_;  // what New wrote beside the program
};

}  // namespace tarnwick::adb
