// Reading the -timeout option.
#include "driver/timeout_option.h"

#include <charconv>
#include <cstdint>

#include "support/base/quote.h"

namespace tarnwick::driver {

support::Result<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  auto refuse = [text] {
    return std::unexpected(support::Errorf(
        "invalid -timeout {}: give minutes, or a number with s, m or h", support::Quote(text)));
  };
  std::int64_t unit_ms = 60000;
  std::string_view number = text;
  if (!number.empty()) {
    switch (number.back()) {
      case 's':
        unit_ms = 1000;
        number.remove_suffix(1);
        break;
      case 'm':
        number.remove_suffix(1);
        break;
      case 'h':
        unit_ms = 3600000;
        number.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  auto [last, error] = std::from_chars(number.data(), end, value);
  if (number.empty() || error != std::errc() || last != end || value < 0) return refuse();
  // Beyond a year a limit means nothing; refusing keeps the product in range.
  constexpr std::int64_t kMaxMs = 366LL * 24 * 3600000;
  if (value > kMaxMs / unit_ms) return refuse();
  return std::chrono::milliseconds(value * unit_ms);
}

}  // namespace tarnwick::driver
