// The run driver: one acquisition from banner to final prompt.
#pragma once

namespace tarnwick::driver {

// Run performs the whole program for the given command line and returns the
// process exit status (0 success, 1 start-up failure, 2 option error).
int Run(int argc, char** argv);

}  // namespace tarnwick::driver
