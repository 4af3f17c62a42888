// The run driver: one acquisition from banner to final prompt, on one thread.
#pragma once

#include <chrono>

namespace tarnwick::driver {

// The pause between two device-selection attempts.
inline constexpr std::chrono::milliseconds kRetryPause = std::chrono::seconds(5);

// Run performs the whole program for the given command line and returns the
// process exit status: 0 after a completed run or an informational option,
// 2 for an option error. Start-up failures end the process with status 1
// from inside (the logger's Fatal).
int Run(int argc, char** argv);

// Tests build a variant of the executable with a short pause, so the
// device-selection loop can be exercised without waiting.
void SetRetryPauseForTesting(std::chrono::milliseconds pause);

}  // namespace tarnwick::driver
