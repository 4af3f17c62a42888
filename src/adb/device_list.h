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

// One line of the list: the serial and adb's word for its state ("device",
// "unauthorized", "offline", "no permissions (...)"), both trimmed.
struct ListedDevice {
  std::string serial;
  std::string state;
  bool operator==(const ListedDevice&) const = default;
};
// The lines ParseDevices takes, with their states.
std::vector<ListedDevice> ParseDeviceStates(std::string_view output);

// The devices for a message: "3C29 (unauthorized: accept the prompt on the
// phone), 127.0.0.1:5555 (device)", each state with what the user can do
// about it; "none" for an empty list.
std::string DescribeDevices(const std::vector<ListedDevice>& devices);

}  // namespace tarnwick::adb
