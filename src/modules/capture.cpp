#include "modules/capture.h"

#include "adb/adb.h"
#include "log/logger.h"
#include "modules/output.h"

namespace tarnwick::modules {

support::Status Capture(acquisition::Acquisition& acquisition, const CaptureSpec& spec) {
  log::Info(spec.announcement);
  adb::CommandOutput out = adb::Client().Shell({std::string(spec.command)});
  if (!out.ok()) {
    return std::unexpected(support::Errorf("{}: {}", spec.error_prefix, out.status.error()));
  }
  return saveStringToAcquisition(acquisition, spec.output, out.text);
}

}  // namespace tarnwick::modules
