// The run driver: one acquisition from banner to final prompt, on one thread.
#pragma once

#include <chrono>

#include "acquisition/ending.h"

namespace tarnwick::driver {

// The pause between two device-selection attempts.
inline constexpr std::chrono::milliseconds kRetryPause = std::chrono::seconds(5);

// The exit statuses of the program: those of a run that reached its end
// (acquisition/ending.h; 1 also when adb or the acquisition could not be
// brought up, which the logger's Fatal ends), and an option error.
using acquisition::kExitFatal;
using acquisition::kExitIncomplete;
using acquisition::kExitOk;
inline constexpr int kExitUsage = 2;

// Run performs the whole program for the given command line and returns the
// process exit status (above); the fatal start-up failures end the process
// from inside.
int Run(int argc, char** argv);

// Tests build a variant of the executable with a short pause, so the
// device-selection loop can be exercised without waiting.
void SetRetryPauseForTesting(std::chrono::milliseconds pause);

}  // namespace tarnwick::driver
