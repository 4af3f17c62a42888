#include "adb/streaming_puller.h"

#include "adb/bugreport_path.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

using support::Errorf;
using support::Quote;
using support::Result;
using support::Status;

namespace {
constexpr std::string_view kShellProtocolFeature = "shell_v2";

// Passes at most `limit` bytes on to `sink`; the write that would go past
// it hands on the part below the limit and fails.
class SizeLimitedWriter final : public support::Writer {
 public:
  SizeLimitedWriter(support::Writer& sink, std::uint64_t limit) : sink_(sink), limit_(limit) {}
  Status Write(std::string_view data) override {
    // written_ never exceeds limit_, so this unsigned subtraction cannot wrap. With a limit of 10
    // and 8 bytes written, room is 2: a write of 2 passes whole, while a write of 5 hands on 2
    // bytes and fails.
    const std::uint64_t room = limit_ - written_;
    if (data.size() <= room) {
      written_ += data.size();
      return sink_.Write(data);
    }
    if (room > 0) {
      // The limit counts as used up before the sink is called, so every later write that is not
      // empty fails without reaching the sink.
      written_ = limit_;
      if (Status kept = sink_.Write(data.substr(0, room)); !kept) return kept;
    }
    return std::unexpected(SizeLimitError(limit_));
  }

 private:
  support::Writer& sink_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
};

// toybox's duration: whole seconds, or seconds with a fraction.
std::string PhoneSeconds(std::chrono::milliseconds limit) {
  // 2000 ms gives "2" and 1500 ms gives "1.500"; the fraction is padded to three digits, so 1050
  // ms gives "1.050" and not "1.50".
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

StreamingPuller::StreamingPuller(const ADB& adb, int64_t max_mem) : adb_(adb), max_mem_(max_mem) {}

void StreamingPuller::DetectShellProtocol() {
  adb::CommandOutput features = adb_.Exec({"features"});
  // Cleared before the answer is read, so a failed query or a repeated call cannot keep an earlier
  // yes.
  shell_protocol_ = false;
  if (features.ok()) {
    for (std::string_view line : support::Split(features.text, "\n")) {
      // The whole trimmed line has to match, so a longer feature name that merely contains this
      // text does not count.
      if (support::TrimSpace(line) == kShellProtocolFeature) shell_protocol_ = true;
    }
  }
  log::Debugf("Phone shell protocol: {}", shell_protocol_
                                              ? "offered, streams run through adb shell"
                                              : "not offered, streams run through adb exec-out");
}

void StreamingPuller::DetectPhoneTimeout() {
  phone_timeout_ = false;
  // `true` ends at once with status 0, so a failure here means that `timeout` could not be run or
  // that adb itself failed.
  if (shell_protocol_) phone_timeout_ = adb_.Shell({"timeout", "1", "true"}).ok();
  log::Debugf("Phone timeout: {}", phone_timeout_
                                       ? "available, bounded reads end on the phone"
                                       : "not available, bounded reads end on this host");
}

std::vector<std::string> StreamingPuller::StreamCommand(
    const std::vector<std::string>& words) const {
  std::vector<std::string> args;
  args.reserve(words.size() + 1);
  if (shell_protocol_) {
    args.push_back("shell");
    for (const std::string& word : words) args.push_back(support::ShellQuote(word));
  } else {
    args.push_back("exec-out");
    args.insert(args.end(), words.begin(), words.end());
  }
  return args;
}

Status StreamingPuller::Stream(const std::vector<std::string>& words, support::Writer& sink,
                               std::chrono::milliseconds time_limit) const {
  // A failed stream returns its own error at once; the connection is checked only after a stream
  // that looked complete.
  if (Status streamed = adb_.ExecStream(StreamCommand(words), sink, time_limit); !streamed) {
    return streamed;
  }
  return adb_.ConfirmStillThere();
}

Status StreamingPuller::CheckReadable(const std::string& remote_path) const {
  // Without the shell protocol a refused `cat` would stream the phone's
  // complaint as if it were the file, so the phone is asked first. Each
  // test prints its word only when it holds; the line ends well either way.
  const std::string quoted = support::ShellQuote(remote_path);
  // The closing `true` sets the status of the whole line, so a test that does not hold is not
  // mistaken for a failed adb command; only the printed words carry the answer.
  adb::CommandOutput answer = adb_.Shell({fmt::format(
      "test -e {0} && echo exists; test -f {0} && echo regular; test -r {0} && echo readable; "
      "true",
      quoted)});
  if (!answer.ok()) return std::unexpected(answer.status.error());
  bool exists = false, regular = false, readable = false;
  for (std::string_view line : support::Split(answer.text, "\n")) {
    line = support::TrimSpace(line);
    exists = exists || line == "exists";
    regular = regular || line == "regular";
    readable = readable || line == "readable";
  }
  // The order of these checks picks the error: a missing path fails all three tests and has to be
  // reported as not found. A directory prints "exists" but not "regular", so it ends as kSkipped
  // whether or not it is readable.
  if (!exists) {
    return std::unexpected(support::Error(fmt::format("{}: No such file or directory", remote_path),
                                          support::ErrorKind::kNotFound));
  }
  if (!regular) {
    return std::unexpected(support::Error(fmt::format("{}: not a regular file", remote_path),
                                          support::ErrorKind::kSkipped));
  }
  if (!readable) {
    return std::unexpected(support::Error(fmt::format("{}: Permission denied", remote_path),
                                          support::ErrorKind::kPermissionDenied));
  }
  return {};
}

Result<StreamingBuffer> StreamingPuller::StreamToBuffer(
    const std::vector<std::string>& words) const {
  // The cap is in whole MiB: a max_mem of 1572864 gives 1048576, and anything below 1 MiB gives 0,
  // which refuses every write that is not empty.
  StreamingBuffer buffer(BufferCap());
  // On failure the partly filled buffer is dropped here, unlike a caller's sink, which keeps what
  // had arrived.
  if (auto s = Stream(words, buffer); !s) return std::unexpected(s.error());
  return buffer;
}

Result<StreamingBuffer> StreamingPuller::PullToBuffer(const std::string& remote_path) const {
  if (remote_path.empty()) return support::Fail("remote path cannot be empty");
  auto buffer = StreamToBuffer({"cat", remote_path});
  if (!buffer) {
    return std::unexpected(support::Wrap(
        buffer.error(), fmt::format("failed to pull {} to buffer", Quote(remote_path))));
  }
  return buffer;
}

Status StreamingPuller::PullToWriter(const std::string& remote_path, support::Writer& sink) const {
  if (remote_path.empty()) return support::Fail("remote path cannot be empty");
  if (auto s = Stream({"cat", remote_path}, sink); !s) {
    return std::unexpected(
        support::Wrap(s.error(), fmt::format("failed to pull {} to writer", Quote(remote_path))));
  }
  return {};
}

Status StreamingPuller::PullToWriter(const std::string& remote_path, support::Writer& sink,
                                     const ReadLimits& limits) const {
  if (remote_path.empty()) return support::Fail("remote path cannot be empty");
  if (!shell_protocol_) {
    if (Status readable = CheckReadable(remote_path); !readable) {
      return std::unexpected(support::Wrap(
          readable.error(), fmt::format("failed to pull {} to writer", Quote(remote_path))));
    }
  }
  SizeLimitedWriter limited(sink, limits.bytes);
  support::Writer& into = limits.bytes > 0 ? static_cast<support::Writer&>(limited) : sink;
  std::vector<std::string> words{"cat", remote_path};
  std::chrono::milliseconds host_limit = limits.time;
  const bool on_phone = limits.time.count() > 0 && shell_protocol_ && phone_timeout_;
  if (on_phone) {
    words.insert(words.begin(), {"timeout", PhoneSeconds(limits.time)});
    host_limit = 2 * limits.time + kHostTimeMarginMs;
  }
  const auto started = std::chrono::steady_clock::now();
  Status streamed = Stream(words, into, host_limit);
  if (!streamed && on_phone &&
      !support::HasKind(streamed.error(), support::ErrorKind::kLimitReached) &&
      std::chrono::steady_clock::now() - started >= limits.time) {
    // `timeout` ends its command only at the limit (status 124), so a
    // failure that late is the phone's limit.
    streamed = std::unexpected(support::Wrapf(streamed.error(), "{} on the phone: {}",
                                              support::process::TimeLimitError(limits.time),
                                              streamed.error())
                                   .WithKind(support::ErrorKind::kLimitReached));
  }
  if (!streamed) {
    return std::unexpected(support::Wrap(
        streamed.error(), fmt::format("failed to pull {} to writer", Quote(remote_path))));
  }
  return {};
}

Result<StreamingBuffer> StreamingPuller::BackupToBuffer(const std::string& argument) const {
  if (argument.empty()) return support::Fail("backup argument cannot be empty");
  UserWait confirming(adb_, "the phone's user to confirm the backup");
  auto buffer = StreamToBuffer({"bu", "backup", argument});
  if (!buffer) {
    return std::unexpected(support::Wrap(
        buffer.error(), fmt::format("failed to create backup {} to buffer", Quote(argument))));
  }
  return buffer;
}

Status StreamingPuller::BackupToWriter(const std::string& argument, support::Writer& sink) const {
  if (argument.empty()) return support::Fail("backup argument cannot be empty");
  UserWait confirming(adb_, "the phone's user to confirm the backup");
  if (auto s = Stream({"bu", "backup", "-nocompress", argument}, sink); !s) {
    return std::unexpected(support::Wrap(
        s.error(), fmt::format("failed to create backup {} to writer", Quote(argument))));
  }
  return {};
}

Result<std::string> StreamingPuller::generateBugreport() const {
  adb::CommandOutput out = adb_.Exec({"shell", "bugreportz"});
  if (!out.ok()) {
    return std::unexpected(
        support::Wrap(out.status.error(), "failed to generate bugreport with bugreportz"));
  }
  std::string_view trimmed = support::TrimSpace(out.text);
  // A line such as "OK:/some/folder/report.zip" counts as success, and substr(3) drops the "OK:"
  // to leave the path. Other output, even with exit status 0, becomes the error text.
  if (!trimmed.starts_with("OK:")) return std::unexpected(Errorf("bugreportz failed: {}", trimmed));
  // The file is copied and then removed: only a report in the phone's own
  // bugreport folders is taken.
  return BugreportPathOnPhone(trimmed.substr(3));
}

Status StreamingPuller::BugreportToWriter(support::Writer& sink) const {
  auto path = generateBugreport();
  if (!path) return std::unexpected(path.error());
  return BugreportFileToWriter(*path, sink);
}

Status StreamingPuller::BugreportFileToWriter(const std::string& path,
                                              support::Writer& sink) const {
  Status streamed = Stream({"cat", path}, sink);
  cleanupDeviceFile(path);
  if (!streamed) {
    return std::unexpected(support::Wrap(streamed.error(), "failed to stream bugreport file"));
  }
  return {};
}

Result<StreamingBuffer> StreamingPuller::BugreportToBuffer() const {
  auto path = generateBugreport();
  if (!path) return std::unexpected(path.error());
  auto buffer = StreamToBuffer({"cat", *path});
  // As in BugreportFileToWriter, the file goes whether or not the copy succeeded, for instance
  // when the report is larger than the buffer's cap.
  cleanupDeviceFile(*path);
  if (!buffer) {
    return std::unexpected(support::Wrap(buffer.error(), "failed to stream bugreport file"));
  }
  return buffer;
}

void StreamingPuller::cleanupDeviceFile(const std::string& remote_path) const {
  if (remote_path.empty()) return;
  // The path comes from the phone; quoted, a hostile name cannot run anything there.
  if (!adb_.Exec({"shell", "rm", support::ShellQuote(remote_path)}).ok()) {
    // A failed removal does not change the result of the copy; the path is only noted.
    // Phone::Finish takes the list, tries each path once more and reports those that come back.
    // The list is mutable because the copying methods are const.
    left_on_phone_.push_back(remote_path);
  }
}

}  // namespace tarnwick::adb
