// Calendar fields of a Unix time, in the local time zone or in UTC: the
// host's localtime_r/gmtime_r (localtime_s/gmtime_s on Windows) behind one
// interface.
#pragma once

#include <ctime>
#include <optional>

namespace support {

struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;  // east of UTC positive, as tm_gmtoff
};

// Nothing when the time cannot be represented on this host.
std::optional<LocalTime> LocalCalendarTime(std::time_t t);
std::optional<std::tm> UtcCalendarTime(std::time_t t);

}  // namespace support
