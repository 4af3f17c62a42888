// The bugreport module: the phone's diagnostic report archive, stored as
// bugreport.zip (a file in the folder, or the archive entry).
#include <string>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/output.h"
#include "support/console/progress.h"

namespace tarnwick::modules {

namespace {

constexpr const char* kBugreportFile = "bugreport.zip";
constexpr const char* kWaitingForPhone = "the phone is writing the report";

class Bugreport final : public SimpleModule {
 public:
  std::string Name() const override { return "bugreport"; }
  support::Status Run(acquisition::Acquisition& acquisition, bool fast) override;
};

support::Status Bugreport::Run(acquisition::Acquisition& acquisition, bool /*fast*/) {
  log::Info("Generating a bugreport for the device...");
  if (acquisition.StreamingMode && acquisition.EncryptedWriter != nullptr) {
    if (auto streamed = acquisition.StreamBugreportToZip(kBugreportFile); !streamed) {
      return std::unexpected(support::Wrapf(streamed.error(),
                                            "failed to stream bugreport to encrypted archive: {}",
                                            streamed.error()));
    }
  } else {
    support::Status taken = [&] {
      // adb writes bugreport.zip into the working folder; its growth is the progress.
      support::console::FileProgress progress("Bugreport", kBugreportFile, kWaitingForPhone);
      return adb::Client().Bugreport();
    }();
    if (!taken) {
      log::Debugf("Impossible to generate bugreport: {}", taken.error());
      return taken;
    }
    if (auto moved = moveFromWorkingFolder(kBugreportFile, StoragePath); !moved) return moved;
  }
  log::Debug("Bugreport completed!");
  return {};
}

}  // namespace

std::unique_ptr<Module> NewBugreport() {
  return std::make_unique<Bugreport>();
}

}  // namespace tarnwick::modules
