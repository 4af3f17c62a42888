// The signals a console program is asked to stop with, by name, so code
// above the support layers can name them without the system's signal header.
#pragma once

// The numbers are the ones the run records print (the POSIX signals'
// numbers, the same on Windows, where there is no such header).
namespace support::signals {

inline constexpr int kInterrupt = 2;   // Ctrl+C on the terminal
inline constexpr int kTerminate = 15;  // a polite request to end, as kill sends by default
inline constexpr int kHangUp = 1;      // the controlling terminal was closed

}  // namespace support::signals
