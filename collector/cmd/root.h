// The root command `android-agent`: reads the command line and runs `find`
// or `ps`, or prints usage, help and errors.
#pragma once

namespace collector {

// RunCommandLine runs the program for argv and returns its exit status: 0
// after a command or help text, 1 after a command-line error (printed on
// standard error with a hint to the help).
int RunCommandLine(int argc, char** argv);

}  // namespace collector
