#include <time.h>

#include "support/base/calendar.h"

namespace support {

std::optional<LocalTime> LocalCalendarTime(std::time_t t) {
  LocalTime local;
  if (localtime_s(&local.fields, &t) != 0) return std::nullopt;
  // The local fields read as UTC, less the time itself: the zone's offset.
  std::tm copy = local.fields;
  const std::time_t as_utc = _mkgmtime(&copy);
  if (as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
  local.utc_offset_seconds = static_cast<long>(as_utc - t);
  return local;
}

std::optional<std::tm> UtcCalendarTime(std::time_t t) {
  std::tm utc{};
  if (gmtime_s(&utc, &t) != 0) return std::nullopt;
  return utc;
}

}  // namespace support
