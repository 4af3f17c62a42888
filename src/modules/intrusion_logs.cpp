// The intrusion_logs module: on phones with Advanced Protection Mode, opens
// the phone's intrusion-log retrieval screen, waits while the phone's user
// downloads the logs (polling the download folder, up to a time limit or
// until Ctrl+C), then copies the folder into "intrusion_logs/...".
#include "modules/intrusion_logs.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/store.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/phone_copy.h"
#include "support/base/strings.h"
#include "support/signals/numbers.h"
#include "support/signals/signals.h"

namespace tarnwick::modules {

namespace {

using support::signals::SignalWatch;
using Clock = SignalWatch::Clock;

std::chrono::milliseconds g_poll = kIntrusionLogsPollInterval;
std::chrono::milliseconds g_limit = kIntrusionLogsWaitLimit;

constexpr std::string_view kFolderOnDevice = "/sdcard/Download/Intrusion Logging/";
constexpr std::string_view kPlace = "intrusion_logs";

support::Result<AAPMState> ProbeAAPM(const adb::ADB& adb) {
  adb::CommandOutput out = adb.Shell({"settings", "get", "secure", "advanced_protection_mode"});
  if (!out.ok()) return std::unexpected(out.status.error());
  return ReadAAPMSetting(out.text);
}

class IntrusionLogs final : public Module {
 public:
  std::string Name() const override { return "intrusion_logs"; }

  support::Status InitStorage(acquisition::Store& store) override {
    if (auto made = store.MakePlace(kPlace); !made) {
      return std::unexpected(
          support::Wrap(made.error(), "failed to create Intrusion Logging folder"));
    }
    return {};
  }

  support::Status Run(RunContext& context) override {
    const adb::ADB& adb = context.phone.Adb();
    auto compatible = ProbeAAPM(adb);
    if (!compatible) {
      log::Debugf("Failed to check AAPM compatibility: {}", compatible.error());
      return {};
    }
    if (!compatible->compatible) {
      log::Info("Device is not AAPM-compatible, skipping Intrusion Logging acquisition.");
      return {};
    }
    auto wanted = Ask(context);
    if (!wanted) return std::unexpected(wanted.error());
    if (!*wanted) {
      log::Info("Skipping Intrusion Logging extraction...");
      return {};
    }
    auto enabled = ProbeAAPM(adb);
    if (!enabled) log::Debugf("Failed to check AAPM enabled state: {}", enabled.error());
    // Held from the start of the wait until the copy is done; ending it gives
    // Ctrl+C its usual meaning back (a Ctrl+C meanwhile is dropped).
    std::unique_ptr<SignalWatch> interrupt_watch;
    if (enabled && enabled->enabled) {
      std::set<std::string> seen;
      switch (WaitForDownloads(adb, interrupt_watch, seen)) {
        case Wait::kNothingToWaitFor:
          return {};
        case Wait::kInterrupted:
          return NotCopied(seen);
        case Wait::kDone:
          break;
      }
    } else {
      log::Debug(
          "AAPM is disabled, skipping activity launch and new file watcher (pulling existing "
          "files only).");
    }
    return CopyDownloads(context);
  }

 private:
  const std::string folder_ = std::string(kFolderOnDevice);

  // Whether the investigator wants the logs.
  support::Result<bool> Ask(RunContext& context) const {
    log::Info("Would you like to download Intrusion Logs from the device?");
    auto choice = context.choose("Intrusion Logs", {"Yes", "No"});
    if (!choice) {
      return std::unexpected(
          support::Wrap(choice.error(), "failed to make selection for IL option"));
    }
    return *choice != "No";
  }

  enum class Wait {
    kNothingToWaitFor,  // the folder cannot be listed: nothing to wait for or copy
    kDone,              // the time limit, Ctrl+C or a lost phone ended the wait
    kInterrupted,       // the run was interrupted (SIGTERM, a closed terminal)
  };

  // The run was interrupted during the wait, so no adb call can copy what
  // the phone holds now: each file seen in the folder is named as not
  // copied, and the module fails saying so, rather than looking like a
  // folder with nothing in it.
  support::Status NotCopied(const std::set<std::string>& seen) const {
    size_t files = 0;
    for (const std::string& path : seen) {
      // The listing names the folder itself too.
      if (path == folder_ || path.ends_with('/')) continue;
      ++files;
      log::Logf(log::WARNING, {.label = log::WARNING},
                "IL file not copied: {}: the acquisition was interrupted", path);
    }
    return std::unexpected(support::Errorf(
        "interrupted while waiting for intrusion logs: {} files in {} not copied", files, folder_));
  }

  // Opens the retrieval screen and waits for new files; `seen` receives
  // every file the folder was found to hold.
  Wait WaitForDownloads(const adb::ADB& adb, std::unique_ptr<SignalWatch>& interrupt_watch,
                        std::set<std::string>& seen) const {
    auto known = ListSet(adb);
    if (!known) {
      if (adb.Interrupted()) return Wait::kInterrupted;
      log::Errorf("IL: failed to list {}: {}", folder_, known.error());
      return Wait::kNothingToWaitFor;
    }
    if (auto launched = adb.OpenIntrusionLogsScreen(); !launched) {
      log::Logf(log::ERROR, {.blank_line_after = true},
                "Failed to launch intrusion detection activity: {}", launched.error());
    }
    log::Info("Launched the Intrusion Logging settings page.");
    log::Logf(log::INFO, {.blank_line_after = true},
              "On the device: scroll down, tap 'Access Logs', then press 'Download and Decrypt' "
              "for each listed device.");
    log::Info(
        "Waiting for intrusion logs to be written to device. (Ctrl+C to skip waiting and "
        "continue acquisition)...");
    auto watch = SignalWatch::Start({support::signals::kInterrupt});
    if (watch) {
      interrupt_watch = std::move(*watch);
    } else {
      // Without the watch Ctrl+C would end the whole run: say so and wait for
      // the time limit alone.
      log::Errorf("Ctrl+C cannot end the wait, it would end the acquisition: {}", watch.error());
    }
    WaitForNewFiles(adb, *known, interrupt_watch.get());
    seen = std::move(*known);
    return adb.Interrupted() ? Wait::kInterrupted : Wait::kDone;
  }

  // Fails with a copy that the host's storage refused.
  support::Status CopyDownloads(RunContext& context) const {
    auto listing = context.phone.Adb().ListFiles(folder_);
    if (!listing) {
      log::Errorf("IL: failed to list files for pull in {}: {}", folder_, listing.error());
    } else if (listing->empty()) {
      log::Info("No files found in " + folder_);
    } else {
      ListedCopies copied = CopyListedFiles(
          context, {.what = "IL file", .place = kPlace, .phone_folder = folder_}, *listing);
      log::Infof("Downloaded {} Instrusion Logging files from the phone.", copied.whole);
      log::Info("Intrusion Logging acquisition is completed; continuing with acquisition ...");
      return copied.Outcome();
    }
    return {};
  }

  support::Result<std::set<std::string>> ListSet(const adb::ADB& adb) const {
    auto listing = adb.ListFiles(folder_);
    if (!listing) return std::unexpected(listing.error());
    log::Debugf("IL: Polling found {} intrusion logging files on device at '{}'", listing->size(),
                folder_);
    return std::set<std::string>(listing->begin(), listing->end());
  }

  // One loop waits on three events: the poll tick, the time limit and Ctrl+C.
  // Ticks that a slow listing overran are dropped, not run back to back.
  void WaitForNewFiles(const adb::ADB& adb, std::set<std::string>& known,
                       SignalWatch* interrupt_watch) const {
    const Clock::time_point limit = Clock::now() + g_limit;
    Clock::time_point tick = Clock::now() + g_poll;
    for (;;) {
      Clock::time_point next = std::min(tick, limit);
      bool interrupted = false;
      if (interrupt_watch != nullptr) {
        interrupted = interrupt_watch->WaitUntil(next).has_value();
      } else {
        std::this_thread::sleep_until(next);
      }
      if (interrupted) {
        log::Info("Ctrl+C detected. Continuing acquisition...");
        return;
      }
      if (Clock::now() >= limit) {
        log::Info("Finished waiting for intrusion logs (15 minute timeout reached).");
        return;
      }
      auto listed = ListSet(adb);
      // A SIGTERM or a closed terminal interrupted the run: no file can
      // arrive any more, so waiting out the time limit would only delay the
      // finishing steps.
      if (adb.Interrupted()) return;
      // Nor can one arrive from a phone that is gone.
      if (auto lost = adb.PhoneLost()) {
        log::Warningf("Stopped waiting for intrusion logs: {}", *lost);
        return;
      }
      if (!listed) {
        log::Debugf("IL: poll list failed: {}", listed.error());
      } else {
        for (const std::string& path : *listed) {
          if (known.insert(path).second) {
            // Two records: a line of its own is never a continuation.
            log::Infof("Detected new file: {}.", path);
            log::Info("If you finished downloading logs, press Ctrl+C to continue acquisition.");
          }
        }
      }
      while (tick <= Clock::now()) tick += g_poll;
    }
  }
};

}  // namespace

AAPMState ReadAAPMSetting(std::string_view output) {
  std::string_view value = support::TrimSpace(output);
  if (value.empty() || support::EqualFold(value, "null")) return {false, false};
  return {true, value == "1"};
}

void SetIntrusionLogsWaitForTesting(std::chrono::milliseconds poll,
                                    std::chrono::milliseconds limit) {
  g_poll = poll;
  g_limit = limit;
}

std::unique_ptr<Module> NewIntrusionLogs() {
  return std::make_unique<IntrusionLogs>();
}

}  // namespace tarnwick::modules
