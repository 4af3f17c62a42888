// Files between the host and the phone through adb itself: pull and push,
// and the files adb writes into the working folder (backup, bugreport).
#include "adb/adb.h"
#include "adb/waits.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/paths/file_system.h"
#include "support/paths/no_follow.h"

namespace tarnwick::adb {

namespace process = support::process;
using support::Status;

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
  if (!out.ok() && Interrupted() && support::paths::Stat(local)) {
    // adb writes straight into the local name, so a copy cut short by an
    // interrupted run stays there with what had arrived.
    log::Warningf("{} was being copied when the acquisition was interrupted and is incomplete",
                  support::Quote(local));
  }
  return out;
}

CommandOutput ADB::Push(const std::string& local, const std::string& remote) const {
  process::Captured pushed = RunCaptured(WithSerial({"push", local, remote}),
                                         process::Stderr::kCapture, Reason::kTransfer);
  return {std::move(pushed.output), std::move(pushed.status)};
}

Status ADB::Backup(const std::string& argument) const {
  UserWait confirming(*this, "the phone's user to confirm the backup");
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

support::Error SizeLimitError(std::uint64_t limit_bytes) {
  return support::Errorf("size limit of {} bytes reached", limit_bytes)
      .WithKind(support::ErrorKind::kLimitReached);
}

}  // namespace tarnwick::adb
