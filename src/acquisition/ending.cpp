#include "acquisition/ending.h"

#include "log/logger.h"

namespace tarnwick::acquisition {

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
