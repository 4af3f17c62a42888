// The run driver: one acquisition from banner to final prompt, on one thread.
#pragma once

#include <chrono>

namespace tarnwick::driver {

// The pause between two device-selection attempts.
inline constexpr std::chrono::milliseconds kRetryPause = std::chrono::seconds(5);

// The exit statuses of the program.
inline constexpr int kExitOk = 0;  // every selected module and finishing step worked
// adb or the acquisition could not be brought up (the logger's Fatal ends the
// process), or hashes.csv could not be written or brought up to date.
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;  // an option error
// The run finished, but a module, acquisition.json, secure storage or the
// archive reported a failure (Acquisition::MarkFailed).
inline constexpr int kExitIncomplete = 3;

// Run performs the whole program for the given command line and returns the
// process exit status (above); the fatal start-up failures end the process
// from inside.
int Run(int argc, char** argv);

// Tests build a variant of the executable with a short pause, so the
// device-selection loop can be exercised without waiting.
void SetRetryPauseForTesting(std::chrono::milliseconds pause);

}  // namespace tarnwick::driver
