// The command-capture modules: announce, run one phone shell command, store
// its trimmed output as a text artefact. Each is one row of the table in
// capture.cpp.
#pragma once

#include <string_view>

#include "modules/module.h"

namespace tarnwick::modules {

struct CaptureRecipe {
  std::string_view name;          // the module's name
  std::string_view announcement;  // logged at INFO
  std::string_view command;       // one word; the phone's shell splits it
  std::string_view output;        // artefact name
  std::string_view error_prefix;  // e.g. "failed to run `adb shell getprop`"
};

// Runs the capture. A failing command returns "<error_prefix>: <error>" and
// stores nothing; otherwise returns the result of storing the output.
support::Status Capture(RunContext& context, const CaptureRecipe& recipe);

}  // namespace tarnwick::modules
