// Device selection: from adb's start to the one phone the run works on.
#pragma once

#include <chrono>
#include <string>

#include "adb/adb.h"

namespace tarnwick::driver {

// Without a terminal on standard input nobody can plug in, authorise or
// name a phone, so selection gives up after this many failed rounds.
inline constexpr int kSelectionRoundsWithoutTerminal = 3;

// Loops, `pause` between rounds, until exactly one device is selected and
// answers get-state. With `connect` (ip:port) each round first runs `adb
// connect`, so a phone that comes up late is still reached; a connect that works makes
// the address the requested serial when `serial` is empty. Every message of
// a failed round lists the attached devices with their states. On a
// terminal the loop has no limit; without one, the run ends with status 1
// (a FATAL line) after kSelectionRoundsWithoutTerminal failed rounds.
void SelectDevice(adb::ADB& client, const std::string& serial, const std::string& connect,
                  std::chrono::milliseconds pause);

}  // namespace tarnwick::driver
