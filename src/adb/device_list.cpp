// Serials and states from `adb devices` output.
#include "adb/device_list.h"

#include "support/base/quote.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

std::vector<std::string> ParseDevices(std::string_view output) {
  std::vector<std::string> serials;
  for (ListedDevice& device : ParseDeviceStates(output))
    serials.push_back(std::move(device.serial));
  return serials;
}

std::vector<ListedDevice> ParseDeviceStates(std::string_view output) {
  std::vector<ListedDevice> devices;
  const std::vector<std::string_view> lines = support::Split(output, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = support::Split(lines[i], "\t");
    if (fields.size() != 2) continue;
    devices.push_back(
        {std::string(support::TrimSpace(fields[0])), std::string(support::TrimSpace(fields[1]))});
  }
  return devices;
}

namespace {

// What the user can do about a device in `state`, or nothing to say.
std::string_view Hint(std::string_view state) {
  if (state == "unauthorized") return "accept the prompt on the phone";
  if (state == "offline") return "reconnect the phone or restart its USB debugging";
  if (state == "authorizing" || state == "connecting") return "wait a moment";
  if (state.starts_with("no permissions")) return "this user may not open the USB device";
  return {};
}

}  // namespace

std::string DescribeDevices(const std::vector<ListedDevice>& devices) {
  if (devices.empty()) return "none";
  std::string text;
  for (const ListedDevice& device : devices) {
    if (!text.empty()) text += ", ";
    // Serials and states come from adb, which may echo what a phone said.
    text += support::EscapeControls(device.serial);
    text += " (";
    text += support::EscapeControls(device.state);
    if (std::string_view hint = Hint(device.state); !hint.empty()) {
      text += ": ";
      text += hint;
    }
    text += ")";
  }
  return text;
}

}  // namespace tarnwick::adb
