// The client's device list and the choice of the device it addresses.
#include "adb/adb.h"
#include "adb/device_list.h"
#include "log/logger.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

support::Result<std::vector<std::string>> ADB::Devices() const {
  auto listed = ListDevices();
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> serials;
  for (ListedDevice& device : *listed) serials.push_back(std::move(device.serial));
  return serials;
}

support::Result<std::vector<ListedDevice>> ADB::ListDevices() const {
  support::process::Captured out = RunCaptured({"devices"});
  if (!out.status) {
    return std::unexpected(support::Wrap(out.status.error(), "failed to use the adb executable"));
  }
  std::vector<ListedDevice> devices = ParseDeviceStates(out.output);
  for (const ListedDevice& device : devices) log::Debug("Found new device: ", device.serial);
  return devices;
}

support::Result<std::string> ADB::SetSerial(const std::string& requested) {
  auto devices = Devices();
  if (!devices) return std::unexpected(devices.error());
  std::string wanted(support::TrimSpace(requested));
  if (devices->empty()) return support::Fail("no devices detected over ADB");
  if (!wanted.empty()) {
    // adb matches -s exactly, so the device is addressed by its own spelling;
    // an exact match wins over one that differs only in letter case.
    const std::string* match = nullptr;
    for (const std::string& listed : *devices) {
      if (listed == wanted) {
        match = &listed;
        break;
      }
      if (match == nullptr && support::EqualFold(listed, wanted)) match = &listed;
    }
    if (match != nullptr) {
      Serial = *match;
      return Serial;
    }
    return std::unexpected(support::Errorf("serial {} not found in the device list", wanted));
  }
  if (devices->size() > 1) {
    return support::Fail(
        "multiple devices connected, please stop Tarnwick and provide a serial number");
  }
  Serial.clear();
  return std::string();
}

}  // namespace tarnwick::adb
