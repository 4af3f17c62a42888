#include "driver/phone_clock.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "adb/adb.h"
#include "log/logger.h"
#include "support/base/calendar.h"
#include "support/base/quote.h"
#include "support/base/strings.h"

namespace tarnwick::driver {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// RFC 3339 in UTC with `digits` fraction digits (none for 0).
std::string Rfc3339Utc(std::chrono::sys_time<nanoseconds> t, int digits) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t whole = system_clock::to_time_t(seconds);
  const std::tm utc = support::UtcCalendarTime(whole).value_or(std::tm{});
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text = date;
  if (digits > 0) {
    std::string fraction = fmt::format("{:09}", (t - seconds).count());
    text += "." + fraction.substr(0, static_cast<size_t>(digits));
  }
  return text + "Z";
}

}  // namespace

std::optional<PhoneTime> ParsePhoneTime(std::string_view text) {
  text = support::TrimSpace(text);
  // Without a dot, find returns npos and whole is the entire text, which the size comparison below
  // recognises. "1700000000." has a dot but an empty fraction and is refused.
  std::string_view whole = text.substr(0, text.find('.'));
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (ec != std::errc() || end != whole.data() + whole.size() || whole.empty()) return std::nullopt;
  PhoneTime phone{std::chrono::sys_time<nanoseconds>(std::chrono::seconds(seconds)), 0};
  if (whole.size() == text.size()) return phone;
  std::string_view fraction = text.substr(whole.size() + 1);
  if (fraction == "%N" || fraction == "N") return phone;
  if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Scales the digits to nanoseconds: "25" gives 25, then seven zeros, so 250000000 ns.
  for (size_t i = fraction.size(); i < 9; ++i) value *= 10;
  phone.time += nanoseconds(value);
  phone.fraction_digits = static_cast<int>(fraction.size());
  return phone;
}

ClockReading MakeClockReading(const PhoneTime& phone, system_clock::time_point before,
                              system_clock::time_point after) {
  const auto host = std::chrono::time_point_cast<nanoseconds>(before + (after - before) / 2);
  ClockReading reading;
  reading.read = true;
  reading.round_trip_seconds = std::chrono::duration<double>(after - before).count();
  reading.uncertainty_seconds = reading.round_trip_seconds / 2;
  auto compared = phone.time;
  // Example: the phone says 100 s and the host readings are 100.0 and 100.2. The midpoint is
  // 100.1, the compared time 100.5, the offset +0.4 s and the uncertainty 0.1 + 0.5 = 0.6 s. The
  // logged phone_time stays as the phone gave it.
  if (phone.fraction_digits == 0) {
    compared += std::chrono::milliseconds(500);
    reading.uncertainty_seconds += 0.5;
  }
  reading.offset_seconds = std::chrono::duration<double>(compared - host).count();
  reading.host_time = Rfc3339Utc(host, 6);
  reading.phone_time = Rfc3339Utc(phone.time, phone.fraction_digits);
  reading.reliable = after - before <= kReliableRoundTrip;
  return reading;
}

std::string PhoneClockLine(const PhoneTime& phone, system_clock::time_point before,
                           system_clock::time_point after) {
  const ClockReading r = MakeClockReading(phone, before, after);
  return fmt::format("Phone clock: {} (host {}, offset {:+.3f} s, uncertainty {:.3f} s)",
                     r.phone_time, r.host_time, r.offset_seconds, r.uncertainty_seconds);
}

ClockReading ReadPhoneClock(const adb::ADB& adb) {
  const system_clock::time_point before = system_clock::now();
  adb::CommandOutput out = adb.Shell({"date", "+%s.%N"});
  const system_clock::time_point after = system_clock::now();
  ClockReading failed;
  if (!out.ok()) {
    failed.error = out.status.error().message();
    log::Warningf("Could not read the phone's clock: {}", out.status.error());
    return failed;
  }
  std::optional<PhoneTime> phone = ParsePhoneTime(out.text);
  if (!phone) {
    failed.error = "unexpected date output " + support::Quote(out.text.substr(0, 64));
    log::Warningf("Could not read the phone's clock: {}", failed.error);
    return failed;
  }
  ClockReading reading = MakeClockReading(*phone, before, after);
  // offset_seconds is filled in even here, so a caller must look at reliable before using it.
  if (!reading.reliable) {
    log::Infof("Phone clock: {} (host {}, round trip {:.3f} s: unreliable, no offset taken)",
               reading.phone_time, reading.host_time, reading.round_trip_seconds);
    return reading;
  }
  log::Info(PhoneClockLine(*phone, before, after));
  // An offset of -61.5 s with an uncertainty of 0.7 s leaves 60.8 s and warns; 60.4 s with the
  // same uncertainty leaves 59.7 s and does not.
  const double beyond = std::abs(reading.offset_seconds) - reading.uncertainty_seconds;
  if (beyond > std::chrono::duration<double>(kNotableOffset).count()) {
    log::Warningf("The phone's clock is {:+.0f} s off: the phone said {} at host time {}",
                  reading.offset_seconds, reading.phone_time, reading.host_time);
  }
  return reading;
}

}  // namespace tarnwick::driver
