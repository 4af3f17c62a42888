#include "adb/streaming_puller.h"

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
}  // namespace

StreamingPuller::StreamingPuller(std::string adb_path, std::string serial, int64_t max_mem)
    : max_mem_(max_mem) {
  adb_.ExePath = std::move(adb_path);
  adb_.Serial = std::move(serial);
}

void StreamingPuller::DetectShellProtocol() {
  adb::CommandOutput features = adb_.Exec({"features"});
  shell_protocol_ = false;
  if (features.ok()) {
    for (std::string_view line : support::Split(features.text, "\n")) {
      if (support::TrimSpace(line) == kShellProtocolFeature) shell_protocol_ = true;
    }
  }
  log::Debugf("Phone shell protocol: {}", shell_protocol_
                                              ? "offered, streams run through adb shell"
                                              : "not offered, streams run through adb exec-out");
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

Status StreamingPuller::Stream(const std::vector<std::string>& words, support::Writer& sink) const {
  return adb_.ExecStream(StreamCommand(words), sink);
}

Result<StreamingBuffer> StreamingPuller::StreamToBuffer(
    const std::vector<std::string>& words) const {
  StreamingBuffer buffer(BufferCap());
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

Status StreamingPuller::PullToWriter(const std::string& remote_path, support::Writer* sink) const {
  if (remote_path.empty()) return support::Fail("remote path cannot be empty");
  if (sink == nullptr) return support::Fail("writer cannot be nil");
  if (auto s = Stream({"cat", remote_path}, *sink); !s) {
    return std::unexpected(
        support::Wrap(s.error(), fmt::format("failed to pull {} to writer", Quote(remote_path))));
  }
  return {};
}

Result<StreamingBuffer> StreamingPuller::BackupToBuffer(const std::string& argument) const {
  if (argument.empty()) return support::Fail("backup argument cannot be empty");
  auto buffer = StreamToBuffer({"bu", "backup", argument});
  if (!buffer) {
    return std::unexpected(support::Wrap(
        buffer.error(), fmt::format("failed to create backup {} to buffer", Quote(argument))));
  }
  return buffer;
}

Status StreamingPuller::BackupToWriter(const std::string& argument, support::Writer* sink) const {
  if (argument.empty()) return support::Fail("backup argument cannot be empty");
  if (sink == nullptr) return support::Fail("writer cannot be nil");
  if (auto s = Stream({"bu", "backup", "-nocompress", argument}, *sink); !s) {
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
  if (!trimmed.starts_with("OK:")) return std::unexpected(Errorf("bugreportz failed: {}", trimmed));
  return std::string(trimmed.substr(3));
}

Status StreamingPuller::BugreportToWriter(support::Writer* sink) const {
  if (sink == nullptr) return support::Fail("writer cannot be nil");
  auto path = generateBugreport();
  if (!path) return std::unexpected(path.error());
  return BugreportFileToWriter(*path, sink);
}

Status StreamingPuller::BugreportFileToWriter(const std::string& path,
                                              support::Writer* sink) const {
  if (sink == nullptr) return support::Fail("writer cannot be nil");
  Status streamed = Stream({"cat", path}, *sink);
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
  cleanupDeviceFile(*path);
  if (!buffer) {
    return std::unexpected(support::Wrap(buffer.error(), "failed to stream bugreport file"));
  }
  return buffer;
}

void StreamingPuller::cleanupDeviceFile(const std::string& remote_path) const {
  if (remote_path.empty()) return;
  // The path comes from the phone; quoted, a hostile name cannot run anything there.
  (void)adb_.Exec({"shell", "rm", support::ShellQuote(remote_path)});
}

}  // namespace tarnwick::adb
