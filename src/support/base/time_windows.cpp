#include <cstdint>

#include "support/base/time.h"

namespace support {

namespace {

// Days from 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// days_from_civil), for the local offset that Windows' struct tm lacks.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

// The C runtime's *_s forms take their arguments in the other order and
// return an errno value.
bool UtcCalendar(std::time_t t, std::tm& out) {
  return gmtime_s(&out, &t) == 0;
}

bool LocalCalendar(std::time_t t, std::tm& out, long& utc_offset_seconds) {
  if (localtime_s(&out, &t) != 0) return false;
  const std::int64_t local_seconds =
      DaysFromCivil(out.tm_year + 1900, static_cast<unsigned>(out.tm_mon + 1),
                    static_cast<unsigned>(out.tm_mday)) *
          86400 +
      out.tm_hour * 3600 + out.tm_min * 60 + out.tm_sec;
  utc_offset_seconds = static_cast<long>(local_seconds - static_cast<std::int64_t>(t));
  return true;
}

}  // namespace support
