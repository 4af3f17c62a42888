// The shape shared by the command-capture modules: announce, run one phone
// shell command, store its trimmed output as a text file of the acquisition.
#pragma once

#include <string>
#include <string_view>

#include "modules/module.h"

namespace tarnwick::modules {

struct CaptureRecipe {
  std::string_view announcement;  // logged at INFO
  std::string_view command;       // one word; the phone's shell splits it
  std::string_view output;        // file or entry name
  std::string_view error_prefix;  // e.g. "failed to run `adb shell getprop`"
};

// Runs the capture. A failing command returns "<error_prefix>: <error>" and
// stores nothing; otherwise returns the result of storing the output.
support::Status Capture(acquisition::Acquisition& acquisition, const CaptureRecipe& recipe);

// A module that is exactly one capture.
class CaptureModule : public SimpleModule {
 public:
  CaptureModule(std::string name, CaptureRecipe recipe) : name_(std::move(name)), recipe_(recipe) {}
  std::string Name() const override { return name_; }
  support::Status Run(acquisition::Acquisition& acquisition, bool /*fast*/) override {
    return Capture(acquisition, recipe_);
  }

 private:
  std::string name_;
  CaptureRecipe recipe_;
};

}  // namespace tarnwick::modules
