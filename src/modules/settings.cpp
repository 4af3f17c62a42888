// The settings module: the system, secure and global settings tables, one text file each.
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/capture.h"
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
      bool failed = false;
      auto stored = CaptureCommand(context, {fmt::format("cmd settings list {}", table)},
                                   fmt::format("settings_{}.txt", table), failed);
      if (!stored && failed) {
        // Later tables are not read; tables already stored stay.
        return std::unexpected(
            support::Wrap(stored.error(), fmt::format("failed to run `cmd settings {}`", table)));
      }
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
