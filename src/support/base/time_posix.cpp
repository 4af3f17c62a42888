/*
 * Fills calendar times through the re-entrant C library calls, so results never pass through a
 * shared static buffer.
 */
#include "support/base/time.h"

namespace support {

bool UtcCalendar(std::time_t t, std::tm& out) {
  return gmtime_r(&t, &out) != nullptr;
}

bool LocalCalendar(std::time_t t, std::tm& out, long& utc_offset_seconds) {
  if (localtime_r(&t, &out) == nullptr) return false;
  // tm_gmtoff is already in seconds, east positive.
  utc_offset_seconds = out.tm_gmtoff;
  return true;
}

}  // namespace support
