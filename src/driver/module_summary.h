// The summary of the module loop that the driver logs before the run ends:
// one line per selected module (those an interruption kept from running
// included), then the totals.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::driver {

struct ModuleOutcome {
  std::string name;
  bool ok = false;
  std::chrono::duration<double> duration{};
  std::uint64_t items = 0;  // files (normal mode) or archive entries (streaming mode)
  std::uint64_t bytes = 0;
  // False for a module the run never started (it was interrupted before).
  bool ran = true;
  // The module's remark on what it stored, shown after the figures.
  std::string note{};
  // Why a module that ran failed (the error it logged).
  std::string error{};
};

// The INFO lines for `outcomes`, for example
//   "Module getprop: OK, 0.412 s, 1 file, 53210 bytes"
//   "Module backup: OK, 3.050 s, 1 file, 41 bytes (the backup holds no data)"
//   "Modules: 17 run, 1 FAILED, 31.027 s, 24 files, 18309422 bytes"
// with "entry"/"entries" in place of "file"/"files" in streaming mode. A
// module that did not run has the line "Module files: NOT RUN", and the
// totals then say how many: "Modules: 8 run, 1 FAILED, 9 NOT RUN, ...".
std::vector<std::string> SummaryLines(const std::vector<ModuleOutcome>& outcomes, bool streaming);

}  // namespace tarnwick::driver
