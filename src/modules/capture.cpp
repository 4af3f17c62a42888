#include "modules/capture.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "acquisition/store.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/output.h"
#include "support/base/strings.h"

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

namespace {

// What a capture's output passes through: held in memory up to a bound, so
// that the usual small output is stored in one piece once the command has
// succeeded, as a text; past the bound it goes on into its artefact as it
// arrives, so that no output, however large, is held whole.
class CaptureSink final : public support::Writer {
 public:
  CaptureSink(acquisition::Store& store, std::string_view name) : store_(store), name_(name) {}

  support::Status Write(std::string_view data) override {
    if (artefact_ == nullptr && held_.size() + data.size() <= kCaptureHeldBytes && Hold(data)) {
      return {};
    }
    if (artefact_ == nullptr) {
      auto opened = store_.Open(name_);
      if (!opened) return std::unexpected(opened.error());
      artefact_ = std::move(*opened);
      std::string held = std::move(held_);
      held_ = std::string();  // its memory goes back now
      if (auto written = artefact_->Write(held); !written) return written;
    }
    return artefact_->Write(data);
  }

  // After the command succeeded: stores the output.
  support::Status Store() {
    if (artefact_ == nullptr) return saveStringToAcquisition(store_, name_, held_);
    return artefact_->Finish();
  }

  // After the command failed: nothing of it is kept where the store can
  // take it back; elsewhere what arrived stays, named incomplete.
  void Discard() {
    if (artefact_ == nullptr) return;
    (void)artefact_->Finish();
    if (store_.CanRemove()) {
      if (auto removed = store_.Remove(name_); removed) return;
    }
    (void)artefact_->ReportCut();
  }

 private:
  // Whether `data` could be added to what is held. Without the memory for
  // it the output goes on into its artefact instead, which needs almost
  // none: the allocator's failure is caught here, so that it never ends
  // the run.
  bool Hold(std::string_view data) {
    try {
      held_.append(data);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  acquisition::Store& store_;
  std::string name_;
  std::string held_;
  std::unique_ptr<acquisition::IncomingArtefact> artefact_;
};

}  // namespace

support::Status CaptureCommand(RunContext& context, const std::vector<std::string>& command,
                               std::string_view name, bool& command_failed) {
  CaptureSink sink(context.store, name);
  // What TrimSpace would leave of the whole output, as it arrives.
  support::TrimmingWriter trimmed(sink);
  support::Status ran = context.phone.Adb().ShellStream(command, trimmed);
  command_failed = !ran;
  if (!ran) {
    sink.Discard();
    return ran;
  }
  return sink.Store();
}

support::Status Capture(RunContext& context, const CaptureRecipe& recipe) {
  log::Info(recipe.announcement);
  bool failed = false;
  support::Status captured =
      CaptureCommand(context, {std::string(recipe.command)}, recipe.output, failed);
  if (!captured && failed) {
    return std::unexpected(support::Wrap(captured.error(), recipe.error_prefix));
  }
  return captured;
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
