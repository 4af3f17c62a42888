// The temp module: everything in the phone's temporary folder (the collector
// included), copied under its relative path into "tmp/...".
#include <string>

#include "acquisition/store.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/phone_copy.h"

namespace tarnwick::modules {

namespace {

constexpr std::string_view kTempPlace = "tmp";

class Temp final : public Module {
 public:
  std::string Name() const override { return "temp"; }

  support::Status InitStorage(acquisition::Store& store) override {
    if (auto made = store.MakePlace(kTempPlace); !made) {
      return std::unexpected(support::Wrap(made.error(), "failed to create tmp folder"));
    }
    return {};
  }

  support::Status Run(RunContext& context) override {
    log::Info("Collecting files in tmp folder...");
    const std::string& tmp_dir = context.phone.TmpDir();
    auto listing = context.phone.Adb().ListFiles(tmp_dir);
    if (!listing) return {};
    CopyListedFiles(context, {.what = "temp file", .place = kTempPlace, .phone_folder = tmp_dir},
                    *listing);
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewTemp() {
  return std::make_unique<Temp>();
}

}  // namespace tarnwick::modules
