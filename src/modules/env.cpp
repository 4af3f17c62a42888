// The environment module: the phone shell's environment, as text.
#include "modules/modules.h"

#include "modules/capture.h"

namespace tarnwick::modules {

std::unique_ptr<Module> NewEnvironment() {
  return std::make_unique<CaptureModule>(
      "environment", CaptureRecipe{"Collecting environment...", "env", "env.txt",
                                   "failed to run `adb shell env`"});
}

}  // namespace tarnwick::modules
