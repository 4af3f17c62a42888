// StreamingPuller: phone files and data streams copied straight from an adb
// child into a sink (an archive entry) or into a capped StreamingBuffer,
// never through a file on the host.
//
// How a phone command's output reaches us depends on the phone:
//   - with the shell protocol (the phone lists "shell_v2" in `adb features`),
//     a command runs as `adb [-s S] shell 'word' 'word'...`, every word quoted
//     as one word for the phone's shell (adb hands the joined line to the
//     shell unescaped). Standard output comes back binary-clean, the phone's
//     standard error apart from it, and adb exits with the command's status,
//     so a file the phone refuses to give is a failure, not an entry holding
//     the phone's error text;
//   - otherwise as `adb [-s S] exec-out word word...`, the words passed plain
//     (adb quotes every word after the first itself). adb then exits 0
//     whatever the phone's command did, and the phone's standard error is
//     mixed into the stream.
// The answer of `adb features` is asked for once (DetectShellProtocol) and
// kept for the run, and so is whether the phone's toybox has `timeout`
// (DetectPhoneTimeout).
//
// A bounded read (PullToWriter with ReadLimits) ends on the phone where it
// can: with the shell protocol and `timeout`, the phone runs
// `timeout <seconds> cat <path>`, so the phone's own reader ends too (a
// killed adb would leave a `cat` of /proc/kmsg or of a FIFO waiting on the
// phone for ever), and adb is killed only if the phone's limit fails to end
// it (twice the limit, plus kHostTimeMarginMs). Elsewhere adb is killed at
// the limit. The size limit is the sink's: past it the copy stops.
//
// Every operation runs one child and waits for its end. Output is copied while
// the child runs; when the sink or the buffer refuses a write, reading stops,
// the child is killed and reaped, and the operation fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "adb/adb.h"
#include "adb/streaming_buffer.h"
#include "support/base/error.h"
#include "support/base/io.h"

namespace tarnwick::adb {

class StreamingPuller {
 public:
  // A puller whose children run through `adb` (which must outlive it), and
  // whose buffers hold at most `max_mem` bytes rounded down to whole MiB.
  StreamingPuller(const ADB& adb, int64_t max_mem);

  // Runs `adb [-s S] features` and remembers whether the phone offers the
  // shell protocol. A failed query means no (exec-out, which every phone has).
  void DetectShellProtocol();
  void SetShellProtocol(bool offered) { shell_protocol_ = offered; }
  bool ShellProtocol() const { return shell_protocol_; }
  // Runs `adb [-s S] shell timeout 1 true` and remembers whether the phone
  // has a working `timeout`; only asked with the shell protocol, without
  // which its status could not be seen (a failed query means no).
  void DetectPhoneTimeout();
  void SetPhoneTimeout(bool available) { phone_timeout_ = available; }
  bool PhoneTimeout() const { return phone_timeout_; }

  // How much longer than the phone's own limit adb may run before it is
  // killed from here.
  static constexpr std::chrono::milliseconds kHostTimeMarginMs{5000};

  // `cat <remote>` into a new buffer. Fails on an empty path, or with the
  // copy's error wrapped with the quoted path.
  support::Result<StreamingBuffer> PullToBuffer(const std::string& remote_path) const;
  // `cat <remote>` into `sink`. Fails on an empty path, or with the copy's
  // error (the sink's, adb's, or ConfirmStillThere's) wrapped with the
  // quoted path.
  support::Status PullToWriter(const std::string& remote_path, support::Writer& sink) const;
  // The same copy within `limits` (see above). A read that reaches one fails
  // with ErrorKind::kLimitReached; `sink` keeps what had arrived, up to the
  // size limit. Without the shell protocol the phone is first asked whether
  // the path is a readable regular file (CheckReadable), so that a refused
  // read never streams the phone's error text as the file.
  support::Status PullToWriter(const std::string& remote_path, support::Writer& sink,
                               const ReadLimits& limits) const;
  // `bu backup <argument>` (compressed) into a new buffer. Fails on an empty
  // argument, or with the copy's error wrapped with the quoted argument.
  support::Result<StreamingBuffer> BackupToBuffer(const std::string& argument) const;
  // `bu backup -nocompress <argument>` into `sink`; waits however long the
  // phone's user takes to confirm (UserWait). Fails on an empty argument, or
  // with the copy's error wrapped with the quoted argument.
  support::Status BackupToWriter(const std::string& argument, support::Writer& sink) const;
  // A fresh bugreport into a new buffer / into `sink`: generateBugreport, then
  // `cat <path>`; the phone-side file is removed afterwards on every path.
  // Fails with generateBugreport's error or the copy's, wrapped.
  support::Result<StreamingBuffer> BugreportToBuffer() const;
  support::Status BugreportToWriter(support::Writer& sink) const;
  // The second half of BugreportToWriter: `cat <path>` of a report that
  // generateBugreport made into `sink`, then the phone-side file removed.
  // Fails with the copy's error, wrapped.
  support::Status BugreportFileToWriter(const std::string& path, support::Writer& sink) const;

  // Has the phone write a bugreport archive (`adb shell bugreportz`) and
  // returns its phone-side path, which lies in one of the phone's bugreport
  // folders (bugreport_path.h). Fails with the command's error wrapped, when
  // bugreportz answers anything but "OK:<path>" (the message holding its
  // answer), or with the refusal of a path elsewhere.
  support::Result<std::string> generateBugreport() const;
  // `adb shell rm <path>`, the path quoted as one word. A file it could not
  // remove is remembered for TakeLeftOnPhone.
  void cleanupDeviceFile(const std::string& remote_path) const;
  // The phone files cleanupDeviceFile could not remove, forgotten here.
  std::vector<std::string> TakeLeftOnPhone() const { return std::exchange(left_on_phone_, {}); }

  // The argument vector (after "-s S") that runs the phone command `words`
  // as a stream, in the form this phone needs (see above).
  std::vector<std::string> StreamCommand(const std::vector<std::string>& words) const;

  const std::string& adbPath() const { return adb_.ExePath; }
  const std::string& serial() const { return adb_.Serial; }
  int64_t maxMem() const { return max_mem_; }
  // The cap of the buffers this puller creates: maxMem rounded down to whole MiB.
  int64_t BufferCap() const { return max_mem_ / kMiB * kMiB; }

 private:
  // Runs the phone command into `sink`; a stream adb reports whole counts
  // only when the phone is still there afterwards (ADB::ConfirmStillThere).
  support::Status Stream(const std::vector<std::string>& words, support::Writer& sink,
                         std::chrono::milliseconds time_limit = {}) const;
  // Without the shell protocol: asks the phone whether `remote_path` is a
  // readable regular file. Fails with ErrorKind::kNotFound, kSkipped (not a
  // regular file) or kPermissionDenied, or with the question's own error.
  support::Status CheckReadable(const std::string& remote_path) const;
  support::Result<StreamingBuffer> StreamToBuffer(const std::vector<std::string>& words) const;

  const ADB& adb_;
  int64_t max_mem_;
  bool shell_protocol_ = false;
  bool phone_timeout_ = false;
  mutable std::vector<std::string> left_on_phone_;
};

}  // namespace tarnwick::adb
