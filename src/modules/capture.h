// The command-capture modules: announce, run one phone shell command, store
// its trimmed output as a text artefact. Each is one row of the table in
// capture.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "modules/module.h"

namespace tarnwick::modules {

struct CaptureRecipe {
  std::string_view name;          // the module's name
  std::string_view announcement;  // logged at INFO
  std::string_view command;       // one word; the phone's shell splits it
  std::string_view output;        // artefact name
  std::string_view error_prefix;  // e.g. "failed to run `adb shell getprop`"
};

// Up to this much output is held and stored in one piece once the command
// succeeded; more goes into the artefact as it arrives.
inline constexpr size_t kCaptureHeldBytes = 32 * 1024 * 1024;

// Runs the phone shell command `command` and stores its output, trimmed as
// TrimSpace trims, as the artefact `name`: held in memory up to
// kCaptureHeldBytes and stored once the command succeeded, past that
// streamed into the artefact as it arrives. When the command fails nothing
// is stored (a streamed artefact the store cannot take back stays, named
// incomplete) and its error is returned; else the store's result.
// `command_failed` tells which of the two a failure is.
support::Status CaptureCommand(RunContext& context, const std::vector<std::string>& command,
                               std::string_view name, bool& command_failed);

// Runs the capture. A failing command's error is returned wrapped in
// `error_prefix` (its kind kept), and nothing is stored (an output larger than kCaptureHeldBytes
// that the store cannot take back stays, named incomplete); otherwise returns the result of storing
// the output. The output is never held whole past that bound.
support::Status Capture(RunContext& context, const CaptureRecipe& recipe);

}  // namespace tarnwick::modules
