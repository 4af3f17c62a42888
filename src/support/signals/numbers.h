// The signals a console program is asked to stop with, by name, so code
// above the support layers can name them without the system's signal header.
#pragma once

#include <signal.h>

namespace support::signals {

inline constexpr int kInterrupt = SIGINT;   // Ctrl+C on the terminal
inline constexpr int kTerminate = SIGTERM;  // a polite request to end, as kill sends by default
inline constexpr int kHangUp = SIGHUP;      // the controlling terminal was closed

}  // namespace support::signals
