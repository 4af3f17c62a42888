// The processes module: the collector's structured process list as JSON,
// or the text of `ps -A` when the acquisition has no collector.
#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "adb/collector.h"
#include "log/logger.h"
#include "modules/json_output.h"
#include "modules/modules.h"

namespace tarnwick::modules {

namespace {

class Processes final : public SimpleModule {
 public:
  std::string Name() const override { return "processes"; }

  support::Status Run(acquisition::Acquisition& acquisition, bool /*fast*/) override {
    log::Info("Collecting list of running processes...");
    if (acquisition.Collector != nullptr) {
      // With a collector there is no fallback: its failure is the module's.
      auto listing = acquisition.Collector->Processes();
      if (!listing) return std::unexpected(listing.error());
      return saveDataToAcquisition(acquisition, "processes.json", *listing);
    }
    adb::CommandOutput out = adb::Client().Shell({"ps -A"});
    if (!out.ok()) {
      return std::unexpected(
          support::Errorf("failed to run `adb shell ps -A`: {}", out.status.error()));
    }
    return saveStringToAcquisition(acquisition, "processes.txt", out.text);
  }
};

}  // namespace

std::unique_ptr<Module> NewProcesses() {
  return std::make_unique<Processes>();
}

}  // namespace tarnwick::modules
