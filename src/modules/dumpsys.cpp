// The dumpsys module: the system services' diagnostic dump, as text.
#include "modules/modules.h"

#include "modules/capture.h"

namespace tarnwick::modules {

std::unique_ptr<Module> NewDumpsys() {
  return std::make_unique<CaptureModule>(
      "dumpsys",
      CaptureRecipe{"Collecting device diagnostic information. This might take a while...",
                    "dumpsys", "dumpsys.txt", "failed to run `adb shell dumpsys`"});
}

}  // namespace tarnwick::modules
