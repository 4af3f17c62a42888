// The getprop module: system properties, as text.
#include "modules/modules.h"

#include "modules/capture.h"

namespace tarnwick::modules {

std::unique_ptr<Module> NewGetProp() {
  return std::make_unique<CaptureModule>(
      "getprop", CaptureRecipe{"Collecting device properties...", "getprop", "getprop.txt",
                               "failed to run `adb shell getprop`"});
}

}  // namespace tarnwick::modules
