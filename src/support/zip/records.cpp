// MS-DOS date and time conversion.
#include "support/zip/records.h"

#include <optional>

#include "support/base/calendar.h"

namespace support::zip::detail {

// Splits Unix seconds into calendar fields in the chosen zone and packs them into two 16-bit
// words. A time that cannot be converted gets the same result as one before 1980.
DosDateTime ToDosDateTime(std::int64_t unix_seconds, DosTimeZone zone) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::optional<std::tm> fields;
  if (zone == DosTimeZone::kLocal) {
    if (auto local = LocalCalendarTime(t)) fields = local->fields;
  } else {
    fields = UtcCalendarTime(t);
  }
  const bool ok = fields.has_value();
  const std::tm tm = fields.value_or(std::tm{});
  int year = tm.tm_year + 1900;
  if (!ok || year < 1980) return {static_cast<std::uint16_t>((0 << 9) | (1 << 5) | 1), 0};
  if (year > 2107) {
    return {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
            static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
  }
  // tm_mon counts from 0 and seconds are halved: 2024-03-05 13:45:31 gives date 44, 3, 5 and time
  // 13, 45, 15.
  return {static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday),
          static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2))};
}

}  // namespace support::zip::detail
