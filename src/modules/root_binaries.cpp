// The root_binaries module: where the shell finds well-known rooting tools,
// in root_binaries.json.
#include <string>
#include <vector>

#include "adb/phone.h"
#include "log/logger.h"
#include "modules/json_output.h"
#include "modules/modules.h"

namespace tarnwick::modules {

namespace {

constexpr const char* kRootBinaries[] = {
    "su",          "busybox", "supersu",    "Superuser.apk", "KingoUser.apk",
    "SuperSu.apk", "magisk",  "magiskhide", "magiskinit",    "magiskpolicy",
};

class RootBinaries final : public Module {
 public:
  std::string Name() const override { return "root_binaries"; }

  support::Status Run(RunContext& context) override {
    log::Info("Checking for traces of rooting");
    std::vector<std::string> found;
    for (const char* name : kRootBinaries) {
      // Two words that reach the phone's shell as `which -a <name>`. The names
      // are fixed and need no quoting.
      adb::CommandOutput out = context.phone.Adb().Shell({"which -a ", name});
      // A shell may print "which: not found" and still end with status 0.
      if (!out.ok() || out.text.empty() || out.text.find("which: not found") != std::string::npos) {
        continue;
      }
      log::Debugf("Found root binary: {}", out.text);
      found.push_back(std::move(out.text));
    }
    if (found.empty()) {
      // Nothing found means something only when `which` can find at all:
      // the phone's own shell is always there to be found.
      adb::CommandOutput shell = context.phone.Adb().Shell({"which -a ", "sh"});
      if (!shell.ok() || shell.text.empty() ||
          shell.text.find("which: not found") != std::string::npos) {
        if (!shell.ok() && support::HasKind(shell.status.error(), support::ErrorKind::kPhoneLost)) {
          return std::unexpected(shell.status.error());
        }
        if (!shell.ok()) {
          return std::unexpected(
              support::Wrap(shell.status.error(), "the check for root binaries could not run"));
        }
        return support::Fail("the check for root binaries could not run: `which` finds nothing");
      }
    }
    // Nothing found is [], not null.
    return saveDataToAcquisition(context.store, "root_binaries.json", found);
  }
};

}  // namespace

std::unique_ptr<Module> NewRootBinaries() {
  return std::make_unique<RootBinaries>();
}

}  // namespace tarnwick::modules
