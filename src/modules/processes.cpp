// The processes module: the collector's structured process list as JSON,
// or the text of `ps -A` when the acquisition has no collector or the
// collector's listing does not decode.
#include "adb/collector.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/json_output.h"
#include "modules/modules.h"

namespace tarnwick::modules {

namespace {

class Processes final : public Module {
 public:
  std::string Name() const override { return "processes"; }

  support::Status Run(RunContext& context) override {
    log::Info("Collecting list of running processes...");
    if (const adb::Collector* collector = context.phone.Collector()) {
      // A collector that cannot run is the module's failure; a listing that
      // does not decode (one odd entry rejects it whole) must not cost the
      // run its process list, so the text of `ps -A` is stored instead.
      const support::Result<std::string> text = collector->ProcessListing();
      if (!text) return std::unexpected(text.error());
      const auto listing = adb::DecodeProcesses(*text);
      if (listing) return saveDataToAcquisition(context.store, "processes.json", *listing);
      log::Errorf("Impossible to decode the collector's process list, storing `ps -A` instead: {}",
                  listing.error());
    }
    adb::CommandOutput out = context.phone.Adb().Shell({"ps -A"});
    if (!out.ok()) {
      return std::unexpected(support::Wrap(out.status.error(), "failed to run `adb shell ps -A`"));
    }
    return saveStringToAcquisition(context.store, "processes.txt", out.text);
  }
};

}  // namespace

std::unique_ptr<Module> NewProcesses() {
  return std::make_unique<Processes>();
}

}  // namespace tarnwick::modules
