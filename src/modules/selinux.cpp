// The selinux module: the SELinux mode, as text.
#include "modules/modules.h"

#include "modules/capture.h"

namespace tarnwick::modules {

std::unique_ptr<Module> NewSELinux() {
  return std::make_unique<CaptureModule>(
      "selinux", CaptureRecipe{"Collecting SELinux status...", "getenforce", "selinux.txt",
                               "failed to run `adb shell getenforce`"});
}

}  // namespace tarnwick::modules
