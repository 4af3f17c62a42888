#include "modules/capture.h"

#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/output.h"

namespace tarnwick::modules {

namespace {

constexpr CaptureRecipe kGetProp{"getprop", "Collecting device properties...", "getprop",
                                 "getprop.txt", "failed to run `adb shell getprop`"};
constexpr CaptureRecipe kDumpsys{
    "dumpsys", "Collecting device diagnostic information. This might take a while...", "dumpsys",
    "dumpsys.txt", "failed to run `adb shell dumpsys`"};
constexpr CaptureRecipe kServices{"services", "Collecting list of services...", "service list",
                                  "services.txt", "failed to run `adb shell service list`"};
constexpr CaptureRecipe kSELinux{"selinux", "Collecting SELinux status...", "getenforce",
                                 "selinux.txt", "failed to run `adb shell getenforce`"};
constexpr CaptureRecipe kEnvironment{"environment", "Collecting environment...", "env", "env.txt",
                                     "failed to run `adb shell env`"};

// A module that is exactly one capture.
class CaptureModule final : public Module {
 public:
  explicit CaptureModule(const CaptureRecipe& recipe) : recipe_(recipe) {}
  std::string Name() const override { return std::string(recipe_.name); }
  support::Status Run(RunContext& context) override { return Capture(context, recipe_); }

 private:
  const CaptureRecipe& recipe_;
};

}  // namespace

support::Status Capture(RunContext& context, const CaptureRecipe& recipe) {
  log::Info(recipe.announcement);
  adb::CommandOutput out = context.phone.Adb().Shell({std::string(recipe.command)});
  if (!out.ok()) {
    return std::unexpected(support::Errorf("{}: {}", recipe.error_prefix, out.status.error()));
  }
  return saveStringToAcquisition(context.store, recipe.output, out.text);
}

std::unique_ptr<Module> NewGetProp() {
  return std::make_unique<CaptureModule>(kGetProp);
}
std::unique_ptr<Module> NewDumpsys() {
  return std::make_unique<CaptureModule>(kDumpsys);
}
std::unique_ptr<Module> NewServices() {
  return std::make_unique<CaptureModule>(kServices);
}
std::unique_ptr<Module> NewSELinux() {
  return std::make_unique<CaptureModule>(kSELinux);
}
std::unique_ptr<Module> NewEnvironment() {
  return std::make_unique<CaptureModule>(kEnvironment);
}

}  // namespace tarnwick::modules
