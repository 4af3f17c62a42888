// The phone's clock against the host's, logged at the start and the end of
// the acquisition so that times the phone reports can be put on the host's
// time line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::adb {
class ADB;
}

namespace tarnwick::driver {

// A phone time read by `date +%s.%N`: whole seconds since the epoch and, when
// the phone's date printed them, the fraction's digits (1 to 9).
struct PhoneTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time;
  int fraction_digits = 0;
};
// Parses the output of `date +%s.%N`. An old toolbox date prints "%N" or
// "N" for the fraction; that gives whole seconds.
std::optional<PhoneTime> ParsePhoneTime(std::string_view text);

// The INFO line "Phone clock: <phone> (host <host>, offset <+/-s.mmm> s,
// uncertainty <s.mmm> s)" for a phone reading taken between the host readings
// `before` and `after`. The host time is their midpoint and the uncertainty
// half the round trip; a phone time in whole seconds lies anywhere in its
// second, so its middle is compared and half a second is added.
std::string PhoneClockLine(const PhoneTime& phone, std::chrono::system_clock::time_point before,
                           std::chrono::system_clock::time_point after);

// The figures of PhoneClockLine: the phone and host times as it prints them,
// the offset and the uncertainty in seconds.
struct PhoneClockReading {
  std::string phone_utc;
  std::string host_utc;
  double offset_seconds = 0;
  double uncertainty_seconds = 0;
};
PhoneClockReading ComparePhoneClock(const PhoneTime& phone,
                                    std::chrono::system_clock::time_point before,
                                    std::chrono::system_clock::time_point after);

// Reads the phone's clock with one shell command and logs the line above; a
// failure is one WARNING line and nothing else.
void LogPhoneClock(const adb::ADB& adb);
// The same, returning the reading; on a failure, nothing, with the reason
// in `failure`.
std::optional<PhoneClockReading> ReadPhoneClock(const adb::ADB& adb, std::string* failure);

}  // namespace tarnwick::driver
