#include "driver/phone_clock.h"

#include <charconv>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "adb/adb.h"
#include "log/logger.h"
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
  std::tm utc{};
  gmtime_r(&whole, &utc);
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
  for (size_t i = fraction.size(); i < 9; ++i) value *= 10;
  phone.time += nanoseconds(value);
  phone.fraction_digits = static_cast<int>(fraction.size());
  return phone;
}

PhoneClockReading ComparePhoneClock(const PhoneTime& phone, system_clock::time_point before,
                                    system_clock::time_point after) {
  const auto host = std::chrono::time_point_cast<nanoseconds>(before + (after - before) / 2);
  double uncertainty = std::chrono::duration<double>(after - before).count() / 2;
  auto compared = phone.time;
  if (phone.fraction_digits == 0) {
    compared += std::chrono::milliseconds(500);
    uncertainty += 0.5;
  }
  const double offset = std::chrono::duration<double>(compared - host).count();
  return {Rfc3339Utc(phone.time, phone.fraction_digits), Rfc3339Utc(host, 6), offset, uncertainty};
}

std::string PhoneClockLine(const PhoneTime& phone, system_clock::time_point before,
                           system_clock::time_point after) {
  const PhoneClockReading r = ComparePhoneClock(phone, before, after);
  return fmt::format("Phone clock: {} (host {}, offset {:+.3f} s, uncertainty {:.3f} s)",
                     r.phone_utc, r.host_utc, r.offset_seconds, r.uncertainty_seconds);
}

std::optional<PhoneClockReading> ReadPhoneClock(const adb::ADB& adb, std::string* failure) {
  const system_clock::time_point before = system_clock::now();
  adb::CommandOutput out = adb.Shell({"date", "+%s.%N"});
  const system_clock::time_point after = system_clock::now();
  if (!out.ok()) {
    log::Warningf("Could not read the phone's clock: {}", out.status.error());
    *failure = fmt::format("the phone's clock could not be read: {}", out.status.error().message());
    return std::nullopt;
  }
  std::optional<PhoneTime> phone = ParsePhoneTime(out.text);
  if (!phone) {
    log::Warningf("Could not read the phone's clock: unexpected date output {}",
                  support::Quote(out.text.substr(0, 64)));
    *failure = fmt::format("the phone's clock could not be read: unexpected date output {}",
                           support::Quote(out.text.substr(0, 64)));
    return std::nullopt;
  }
  log::Info(PhoneClockLine(*phone, before, after));
  return ComparePhoneClock(*phone, before, after);
}

void LogPhoneClock(const adb::ADB& adb) {
  std::string failure;
  (void)ReadPhoneClock(adb, &failure);
}

}  // namespace tarnwick::driver
