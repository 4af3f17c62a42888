// The backup module: an Android backup of the SMS store or of everything,
// stored as backup.ab (a file in the folder, or the archive entry).
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/output.h"
#include "support/console/menu.h"
#include "support/console/progress.h"

namespace tarnwick::modules {

namespace {

constexpr const char* kOnlySms = "Only SMS";
constexpr const char* kEverything = "Everything";
constexpr const char* kNoBackup = "No backup";
constexpr const char* kBackupFile = "backup.ab";
constexpr const char* kWaitingForUser = "waiting for the phone's user to confirm the backup";

class Backup final : public SimpleModule {
 public:
  std::string Name() const override { return "backup"; }
  support::Status Run(acquisition::Acquisition& acquisition, bool fast) override;
};

support::Status Backup::Run(acquisition::Acquisition& acquisition, bool /*fast*/) {
  log::Info("Would you like to take a backup of the device?");
  auto choice = support::console::Select("Backup", {kOnlySms, kEverything, kNoBackup}, 0);
  if (!choice) {
    return std::unexpected(support::Wrapf(
        choice.error(), "failed to make selection for backup option: {}", choice.error()));
  }
  if (*choice == kNoBackup) return {};
  const std::string argument = *choice == kOnlySms ? "com.android.providers.telephony" : "-all";
  log::Infof(
      "Generating a backup with argument {}. Please check the device to authorize the "
      "backup...\n",
      argument);

  if (acquisition.StreamingMode && acquisition.EncryptedWriter != nullptr) {
    if (auto streamed = acquisition.StreamBackupToZip(argument, kBackupFile); !streamed) {
      return std::unexpected(support::Wrapf(
          streamed.error(), "failed to stream backup to encrypted archive: {}", streamed.error()));
    }
  } else {
    support::Status taken = [&] {
      // adb writes backup.ab into the working folder; its growth is the progress.
      support::console::FileProgress progress("Backup", kBackupFile, kWaitingForUser);
      return adb::Client().Backup(argument);
    }();
    if (!taken) {
      log::Debugf("Impossible to get backup: {}", taken.error());
      return taken;
    }
    if (auto moved = moveFromWorkingFolder(kBackupFile, StoragePath); !moved) return moved;
  }
  log::Info("Backup completed!");
  return {};
}

}  // namespace

std::unique_ptr<Module> NewBackup() {
  return std::make_unique<Backup>();
}

}  // namespace tarnwick::modules
