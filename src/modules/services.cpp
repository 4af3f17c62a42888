// The services module: the registered system services, as text.
#include "modules/modules.h"

#include "modules/capture.h"

namespace tarnwick::modules {

std::unique_ptr<Module> NewServices() {
  return std::make_unique<CaptureModule>(
      "services", CaptureRecipe{"Collecting list of services...", "service list", "services.txt",
                                "failed to run `adb shell service list`"});
}

}  // namespace tarnwick::modules
