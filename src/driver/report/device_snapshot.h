// The device snapshot: what the phone says of itself at one moment (which
// phone, which build, its battery, radios, users, uptime and clock), each
// value with the phone command it came from. A value the phone does not give
// (a missing or garbled property, a command that fails) is absent with the
// reason; nothing is guessed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "driver/report/report_input.h"

namespace tarnwick::adb {
class ADB;
}

namespace tarnwick::report {

// The properties of `getprop` output ("[name]: [value]" lines); lines of
// another form are skipped.
std::map<std::string, std::string> ParseGetprop(std::string_view text);

// What the phone's answers say, as the snapshot records them.
struct SnapshotAnswers {
  // Each answer: the command's output, or the reason it gave none.
  struct Answer {
    std::optional<std::string> text;
    std::string error;
  };
  Answer getprop;
  Answer airplane_mode;     // settings get global airplane_mode_on
  Answer wifi;              // settings get global wifi_on
  Answer adb_wifi;          // settings get global adb_wifi_enabled
  Answer unknown_sources;   // settings get secure install_non_market_apps
  Answer package_verifier;  // settings get global package_verifier_enable
  Answer battery;           // dumpsys battery
  Answer uptime;            // cat /proc/uptime
  Answer users;             // pm list users
  std::string adb_serial;   // the serial adb addresses the phone by
};

// Builds the snapshot's values from the answers; `taken` is the host time
// of the snapshot (for the boot time).
DeviceSnapshot SnapshotFromAnswers(const SnapshotAnswers& answers,
                                   std::chrono::system_clock::time_point taken);

// Asks the phone through `adb` (each command an adb child, logged as every
// other) and returns the snapshot, with the clock reading given.
DeviceSnapshot TakeDeviceSnapshot(const adb::ADB& adb, std::optional<ClockReading> clock,
                                  std::string clock_absent_reason);

}  // namespace tarnwick::report
