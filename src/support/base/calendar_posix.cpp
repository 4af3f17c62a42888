/*
 * Fills calendar fields through the reentrant C calls, so no static buffer is shared, and takes
 * the zone offset from tm_gmtoff.
 */
#include "support/base/calendar.h"

namespace support {

std::optional<LocalTime> LocalCalendarTime(std::time_t t) {
  LocalTime local;
  if (localtime_r(&t, &local.fields) == nullptr) return std::nullopt;
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  return local;
}

std::optional<std::tm> UtcCalendarTime(std::time_t t) {
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return std::nullopt;
  return utc;
}

}  // namespace support
