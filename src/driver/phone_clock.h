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

// One reading of the phone's clock against the host's.
struct ClockReading {
  bool read = false;  // false: the phone gave no time (`error` says why)
  std::string error;
  std::string host_time;      // RFC 3339 UTC, the midpoint of the round trip
  std::string phone_time;     // RFC 3339 UTC, as precise as the phone's date
  double offset_seconds = 0;  // phone minus host
  double uncertainty_seconds = 0;
  double round_trip_seconds = 0;
  // False when the round trip took longer than kReliableRoundTrip: the
  // phone answered too late for its time to say how far its clock is off.
  bool reliable = false;
};

// A reading whose round trip takes longer than this gives no offset.
inline constexpr std::chrono::seconds kReliableRoundTrip{2};
// An offset beyond this (past its uncertainty) is worth a WARNING.
inline constexpr std::chrono::seconds kNotableOffset{60};

// The reading of `phone`, taken between the host readings `before` and `after`.
ClockReading MakeClockReading(const PhoneTime& phone, std::chrono::system_clock::time_point before,
                              std::chrono::system_clock::time_point after);

// Reads the phone's clock with one shell command and logs it: the INFO line
// above; with it a WARNING naming both times when the offset is more than a
// minute beyond its uncertainty; for a round trip over two seconds, in its
// place the INFO line "Phone clock: <phone> (host <host>, round trip <s.mmm>
// s: unreliable, no offset taken)". A failure is one WARNING line.
ClockReading ReadPhoneClock(const adb::ADB& adb);

}  // namespace tarnwick::driver
