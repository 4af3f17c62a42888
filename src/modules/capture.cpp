#include "modules/capture.h"

#include "adb/adb.h"
#include "log/logger.h"
#include "modules/output.h"

namespace tarnwick::modules {

support::Status Capture(acquisition::Acquisition& acquisition, const CaptureRecipe& recipe) {
  log::Info(recipe.announcement);
  adb::CommandOutput out = adb::Client().Shell({std::string(recipe.command)});
  if (!out.ok()) {
    return std::unexpected(support::Errorf("{}: {}", recipe.error_prefix, out.status.error()));
  }
  return saveStringToAcquisition(acquisition, recipe.output, out.text);
}

}  // namespace tarnwick::modules
