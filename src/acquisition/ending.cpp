#include "acquisition/ending.h"

#include "log/logger.h"

namespace tarnwick::acquisition {

namespace {

std::function<void(std::string_view)>& StepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void SetFinishingStepHookForTesting(std::function<void(std::string_view step)> hook) {
  StepHook() = std::move(hook);
}

void BeforeFinishingStep(std::string_view step) {
  if (StepHook()) StepHook()(step);
}

int ExitStatus(int signal, bool fatal, bool failed) {
  if (signal != 0) return InterruptedExitStatus(signal);
  if (fatal) return kExitFatal;
  return failed ? kExitIncomplete : kExitOk;
}

void LogVerdict(const Ending& ending) {
  if (ending.signal_while_finishing) {
    log::Warning("Acquisition interrupted while it was being finished");
  }
  for (const std::string& line : ending.summary) log::Info(line);
  log::Info(ending.signal != 0 ? "Acquisition finished after an interruption."
                               : "Acquisition completed.");
}

}  // namespace tarnwick::acquisition
