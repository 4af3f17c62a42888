// Calendar times of the host clock: the broken-down time of an instant, in
// UTC or in the host's local time zone, the same way on every system.
#pragma once

#include <ctime>

namespace support {

// UtcCalendar fills `out` with the UTC calendar time of `t`; false when the
// instant has none (out of the system's range), `out` then unspecified.
bool UtcCalendar(std::time_t t, std::tm& out);

// LocalCalendar fills `out` with the calendar time of `t` in the host's
// local time zone, and `utc_offset_seconds` with that zone's offset from
// UTC at that instant (east positive); false as UtcCalendar.
bool LocalCalendar(std::time_t t, std::tm& out, long& utc_offset_seconds);

}  // namespace support
