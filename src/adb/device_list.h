// The device list that `adb devices` prints: a heading line, then one
// "serial<TAB>state" line per device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::adb {

// The serials of `output`, in order: the first field, trimmed of white
// space, of every line after the first that holds exactly two tab-separated
// fields. Other lines (notices, blank lines) are ignored.
std::vector<std::string> ParseDevices(std::string_view output);

}  // namespace tarnwick::adb
