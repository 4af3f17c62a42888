// Serials from `adb devices` output.
#include "adb/device_list.h"

#include "support/base/strings.h"

namespace tarnwick::adb {

std::vector<std::string> ParseDevices(std::string_view output) {
  std::vector<std::string> serials;
  const std::vector<std::string_view> lines = support::Split(output, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = support::Split(lines[i], "\t");
    if (fields.size() != 2) continue;
    serials.emplace_back(support::TrimSpace(fields[0]));
  }
  return serials;
}

}  // namespace tarnwick::adb
