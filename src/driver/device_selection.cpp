// The device-selection loop and the network connect it retries.
#include "driver/device_selection.h"

#include <thread>

#include "adb/device_list.h"
#include "log/logger.h"
#include "support/base/strings.h"
#include "support/console/console.h"

namespace tarnwick::driver {

namespace {

// What is attached now, for a message that says why no phone was taken.
std::string Attached(const adb::ADB& client) {
  auto listed = client.ListDevices();
  if (!listed) return "unknown (adb cannot list its devices)";
  return adb::DescribeDevices(*listed);
}

// `adb connect <address>`; the address becomes the requested serial when
// none was given and the command itself worked.
void Connect(const adb::ADB& client, const std::string& address, std::string& requested,
             bool given_serial) {
  log::Infof("Attempting to connect to {} over network...", address);
  adb::CommandOutput out = client.Exec({"connect", address});
  if (!out.ok()) {
    log::Errorf("Failed to connect to {}: {}; attached: {}", address, out.status.error(),
                Attached(client));
    return;
  }
  // adb's own answer decides nothing: it says "failed to connect" with
  // status 0, so it is shown to the user and the selection judges.
  log::Infof("ADB connect output: {}", support::TrimSpace(out.text));
  if (!given_serial) requested = address;
}

}  // namespace

void SelectDevice(adb::ADB& client, const std::string& serial, const std::string& connect,
                  std::chrono::milliseconds pause) {
  std::string requested = serial;
  const bool terminal = support::console::StdinIsTerminal();
  for (int round = 1;; ++round) {
    if (!connect.empty()) Connect(client, connect, requested, !serial.empty());
    auto selected = client.SetSerial(requested);
    if (!selected) {
      log::Errorf("Error trying to connect over ADB: {}; attached: {}", selected.error(),
                  Attached(client));
    } else if (auto state = client.GetState(); !state) {
      log::Debug(state.error().message());
      log::Errorf(
          "Unable to get device state. Please make sure it is connected and authorized "
          "(attached: {}). Trying again in 5 seconds...",
          Attached(client));
    } else {
      return;
    }
    if (!terminal && round >= kSelectionRoundsWithoutTerminal) {
      log::Fatal("No phone could be selected after ", kSelectionRoundsWithoutTerminal,
                 " attempts, and without a terminal nobody can act on the messages above: "
                 "giving up");
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tarnwick::driver
