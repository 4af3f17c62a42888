// The end of a run, as the store seals it. Once the modules and the phone's
// part are over, the driver hands the store one Ending (data only); the
// store's Seal writes the finishing records in their order, closes the log
// and itself, and returns the exit status the run ends with. run.json states
// that status: the store renders it (Ending::record) with the facts known
// last, after every step that can still change the verdict, or rewrites it
// where a later step changed the verdict and the record can still be
// changed (a folder). Where nothing can be known any more (an archive that
// could not be closed) the store says so on the console.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/storage_folder.h"
#include "acquisition/store.h"
#include "support/base/error.h"

namespace tarnwick::acquisition {

// The exit statuses of a run that reached its end.
inline constexpr int kExitOk = 0;  // every selected module and finishing step worked
// hashes.csv could not be written or brought up to date (also: adb or the
// acquisition could not be brought up, which the driver ends at once).
inline constexpr int kExitFatal = 1;
// The run finished, but a module or a finishing step reported a failure.
inline constexpr int kExitIncomplete = 3;

// The exit status of a run ended by `signal`: 128 plus its number, as a
// shell reports a process that the signal ended (130 for SIGINT).
inline int InterruptedExitStatus(int signal) {
  return 128 + signal;
}

// What run.json learns last: how the run ends, and what the store cut short
// or found beside the run's files.
struct RunEnd {
  int exit_status = kExitOk;
  int signal = 0;  // the signal that interrupted the run, or 0
  std::vector<CutArtefact> cuts;
  // What a reused folder held besides the run's files; none for a folder the
  // run made, or an archive.
  std::optional<std::vector<OtherFile>> other_files;
  std::chrono::system_clock::time_point ended{};
};

struct Ending {
  // The signal that interrupted the run (the module loop, or the phone's part
  // of finishing), or 0. A signal that comes once the store is being sealed
  // changes nothing of what is stored, and so not how the run ends.
  int signal = 0;
  // Whether that signal came only once the module loop was over.
  bool signal_while_finishing = false;
  // Whether a module or an earlier finishing step failed.
  bool failed = false;
  // The INFO lines logged right before the verdict (the module summary,
  // where the report is).
  std::vector<std::string> summary;
  // acquisition.json's text.
  support::Result<std::string> description;
  // The text of run.json for `end`, a pure rendering; empty: no run.json.
  std::function<support::Result<std::string>(const RunEnd& end)> record;
};

// The exit status for a run that was interrupted by `signal` (or 0), whose
// manifest could not be written or mended (`fatal`), or that failed otherwise.
int ExitStatus(int signal, bool fatal, bool failed);

// Tests have `hook` called with the name of each finishing step right before
// it ("run.json", "hashes.csv", "acquisition.json", "command.log", "secure
// storage"; "entries.sha256", "run.json", "archive close" in an archive), to
// fill the disk there. Empty: nothing is called.
void SetFinishingStepHookForTesting(std::function<void(std::string_view step)> hook);
// Calls the hook, if any, for `step`.
void BeforeFinishingStep(std::string_view step);

// Logs the last lines of the run's log: a WARNING for a signal that came while
// finishing, the summary, and "Acquisition completed." or "Acquisition
// finished after an interruption.".
void LogVerdict(const Ending& ending);

}  // namespace tarnwick::acquisition

namespace tarnwick::acquisition {

// The store of a run as the acquisition holds it: the Store the modules see,
// and the run's end, which only the acquisition reaches.
class RunStore : public Store {
 public:
  // Starts capturing the run's log where the store keeps it (command.log).
  // Fails when the log cannot be captured.
  virtual support::Status CaptureLog() = 0;
  // Where the acquisition ends up, for the start line: the archive, or the folder.
  virtual std::string Destination() const = 0;
  // Says that the run is being finished, before the phone's part.
  virtual void BeginSeal() {}
  // Writes the finishing records in their order, closes the log and the
  // store, and returns the exit status the run ends with; called once, after
  // the phone's part. Logs every failure.
  virtual int Seal(const Ending& ending) = 0;
};

}  // namespace tarnwick::acquisition
