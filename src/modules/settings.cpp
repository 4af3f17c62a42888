// The settings module: the system, secure and global settings tables, one text file each.
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/output.h"

namespace tarnwick::modules {

namespace {

class Settings final : public Module {
 public:
  std::string Name() const override { return "settings"; }

  support::Status Run(RunContext& context) override {
    log::Info("Collecting device settings...");
    for (const char* table : {"system", "secure", "global"}) {
      adb::CommandOutput out =
          context.phone.Adb().Shell({fmt::format("cmd settings list {}", table)});
      if (!out.ok()) {
        // Later tables are not read; tables already stored stay.
        return std::unexpected(
            support::Errorf("failed to run `cmd settings {}`: {}", table, out.status.error()));
      }
      auto stored =
          saveStringToAcquisition(context.store, fmt::format("settings_{}.txt", table), out.text);
      if (!stored) log::Errorf("Impossible to save settings: {}", stored.error());
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewSettings() {
  return std::make_unique<Settings>();
}

}  // namespace tarnwick::modules
