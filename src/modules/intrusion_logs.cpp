// The intrusion_logs module: on phones with Advanced Protection Mode, opens
// the phone's intrusion-log retrieval screen, waits while the phone's user
// downloads the logs (polling the download folder, up to a time limit or
// until Ctrl+C), then copies the folder into intrusion_logs/.
#include "modules/intrusion_logs.h"

#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/streaming_puller.h"
#include "adb/adb.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/phone_copy.h"
#include "support/base/strings.h"
#include "support/console/menu.h"
#include "support/paths/no_follow.h"
#include "support/paths/paths.h"
#include "support/signals/signals.h"

namespace tarnwick::modules {

namespace {

using support::signals::SignalWatch;
using Clock = SignalWatch::Clock;

std::chrono::milliseconds g_poll = kILPollInterval;
std::chrono::milliseconds g_limit = kILWaitLimit;

constexpr std::string_view kILFolderOnDevice = "/sdcard/Download/Intrusion Logging/";

support::Result<AAPMState> ProbeAAPM() {
  adb::CommandOutput out =
      adb::Client().Shell({"settings", "get", "secure", "advanced_protection_mode"});
  if (!out.ok()) return std::unexpected(out.status.error());
  return ReadAAPMSetting(out.text);
}

class IL final : public Module {
 public:
  std::string StoragePath;
  std::string ILPath;
  std::string DirOnDevice = std::string(kILFolderOnDevice);

  std::string Name() const override { return "intrusion_logs"; }

  support::Status InitStorage(const std::string& storage_path) override {
    StoragePath = storage_path;
    auto path = InitSubfolder(storage_path, "intrusion_logs", "Intrusion Logging");
    if (!path) return std::unexpected(path.error());
    ILPath = *path;
    return {};
  }

  support::Status Run(acquisition::Acquisition& acquisition, bool /*fast*/) override {
    auto compatible = ProbeAAPM();
    if (!compatible) {
      log::Debugf("Failed to check AAPM compatibility: {}", compatible.error());
      return {};
    }
    if (!compatible->compatible) {
      log::Info("Device is not AAPM-compatible, skipping Intrusion Logging acquisition.");
      return {};
    }
    log::Info("Would you like to download Intrusion Logs from the device?");
    auto choice = support::console::Select("Intrusion Logs", {"Yes", "No"}, 0);
    if (!choice) {
      return std::unexpected(support::Wrapf(
          choice.error(), "failed to make selection for IL option: {}", choice.error()));
    }
    if (*choice == "No") {
      log::Info("Skipping Intrusion Logging extraction...");
      return {};
    }

    auto enabled = ProbeAAPM();
    if (!enabled) log::Debugf("Failed to check AAPM enabled state: {}", enabled.error());
    // Held from the start of the wait until the copy is done; ending it gives
    // Ctrl+C its usual meaning back (a Ctrl+C meanwhile is dropped).
    std::unique_ptr<SignalWatch> interrupt_watch;
    if (enabled && enabled->enabled) {
      auto known = listDirSet(DirOnDevice);
      if (!known) {
        log::Errorf("IL: failed to list {}: {}", DirOnDevice, known.error());
        return {};
      }
      if (auto launched = adb::Client().IL(); !launched) {
        log::Errorf("Failed to launch intrusion detection activity: {}\n", launched.error());
      }
      log::Info("Launched the Intrusion Logging settings page.");
      log::Info(
          "On the device: scroll down, tap 'Access Logs', then press 'Download and Decrypt' for "
          "each listed device.\n");
      log::Info(
          "Waiting for intrusion logs to be written to device. (Ctrl+C to skip waiting and "
          "continue acquisition)...");
      auto watch = SignalWatch::Start({SIGINT});
      if (watch) {
        interrupt_watch = std::move(*watch);
      } else {
        // Without the watch Ctrl+C would end the whole run: say so and wait for
        // the time limit alone.
        log::Errorf("Ctrl+C cannot end the wait, it would end the acquisition: {}", watch.error());
      }
      waitForNewFiles(DirOnDevice, *known, interrupt_watch.get());
    } else {
      log::Debug(
          "AAPM is disabled, skipping activity launch and new file watcher (pulling existing "
          "files only).");
    }

    auto listing = adb::Client().ListFiles(DirOnDevice);
    if (!listing) {
      log::Errorf("IL: failed to list files for pull in {}: {}", DirOnDevice, listing.error());
    } else if (listing->empty()) {
      log::Info("No files found in " + DirOnDevice);
    } else {
      size_t copied = pullAll(acquisition, *listing);
      log::Infof("Downloaded {} Instrusion Logging files from the phone.", copied);
      log::Info("Intrusion Logging acquisition is completed; continuing with acquisition ...");
    }
    return {};
  }

 private:
  support::Result<std::set<std::string>> listDirSet(const std::string& folder) const {
    auto listing = adb::Client().ListFiles(folder);
    if (!listing) return std::unexpected(listing.error());
    log::Debugf("IL: Polling found {} intrusion logging files on device at '{}'", listing->size(),
                folder);
    return std::set<std::string>(listing->begin(), listing->end());
  }

  // One loop waits on three events: the poll tick, the time limit and Ctrl+C.
  // Ticks that a slow listing overran are dropped, not run back to back.
  void waitForNewFiles(const std::string& folder, std::set<std::string>& known,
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
      auto listed = listDirSet(folder);
      // A SIGTERM or a closed terminal interrupted the run: no file can
      // arrive any more, so waiting out the time limit would only delay the
      // finishing steps.
      if (adb::Client().Interrupted()) return;
      // Nor can one arrive from a phone that is gone.
      if (auto lost = adb::Client().PhoneLost()) {
        log::Warningf("Stopped waiting for intrusion logs: {}", *lost);
        return;
      }
      if (!listed) {
        log::Debugf("IL: poll list failed: {}", listed.error());
      } else {
        for (const std::string& path : *listed) {
          if (known.insert(path).second) {
            log::Infof(
                "Detected new file: {}.\nIf you finished downloading logs, press Ctrl+C to "
                "continue acquisition.",
                path);
          }
        }
      }
      while (tick <= Clock::now()) tick += g_poll;
    }
  }

  // Copies every listed file; returns how many arrived. The listing also
  // holds the folder itself and its sub-folders, which are no downloads.
  size_t pullAll(acquisition::Acquisition& acquisition, const std::vector<std::string>& listing) {
    const bool streaming = Streaming(acquisition);
    const std::set<std::string> folders = ListedFolders(listing);
    size_t copied = 0;
    for (const std::string& path : listing) {
      if (path == DirOnDevice) continue;
      std::string relative = path.starts_with(DirOnDevice) ? path.substr(DirOnDevice.size()) : path;
      if (relative.starts_with('/')) relative.erase(0, 1);
      if (streaming) {
        if (folders.contains(path)) {
          log::Debugf("IL: {} is a folder; its files are copied one by one", path);
          continue;
        }
        std::string entry = "intrusion_logs/" + relative;
        auto [refused, pulled] = acquisition.StreamFileToZip(path, entry);
        if (refused) {
          log::Errorf("Failed to create zip entry for IL file {}: {}\n", path, *refused);
        } else if (!pulled) {
          log::Errorf("Failed to stream IL file {}: {}\n", path, pulled.error());
        } else {
          log::Debugf("Streamed IL file {} directly to encrypted archive as {}", path, entry);
          ++copied;
        }
        continue;
      }
      if (!support::paths::IsLocal(relative)) {
        log::Errorf("Skipping IL file with unsafe path: {}", path);
        continue;
      }
      std::string local = support::paths::Join(ILPath, relative);
      std::string parent = relative.find('/') == std::string::npos
                               ? std::string()
                               : relative.substr(0, relative.rfind('/'));
      if (auto made = MakeFolders(ILPath, parent); !made) {
        log::Errorf("Failed to create folders for IL file {}: {}\n", local, made.error());
        continue;
      }
      if (auto failed = PullFile(path, local)) {
        log::Errorf("Failed to pull IL file {}: {}\n", path, *failed);
      } else if (!folders.contains(path)) {
        ++copied;
      }
    }
    return copied;
  }
};

}  // namespace

AAPMState ReadAAPMSetting(std::string_view output) {
  std::string_view value = support::TrimSpace(output);
  if (value.empty() || support::EqualFold(value, "null")) return {false, false};
  return {true, value == "1"};
}

void SetILWaitForTesting(std::chrono::milliseconds poll, std::chrono::milliseconds limit) {
  g_poll = poll;
  g_limit = limit;
}

std::unique_ptr<Module> NewIL() {
  return std::make_unique<IL>();
}

}  // namespace tarnwick::modules
