// The adb server as this run treats it: noticed when one of the client's
// commands started it, stopped at the end only when it is the run's own.
#include "adb/adb.h"
#include "adb/child_state.h"
#include "adb/device_list.h"
#include "log/logger.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

namespace {

constexpr std::string_view kServerStarted = "* daemon started successfully";
// The notice comes first; later output is the command's own.
constexpr size_t kNoticeBytes = 512;

}  // namespace

void ChildState::NoteServerStart(std::string_view error_head, std::string_view output) {
  if (error_head.substr(0, kNoticeBytes).find(kServerStarted) != std::string_view::npos ||
      output.substr(0, kNoticeBytes).find(kServerStarted) != std::string_view::npos) {
    started_server = true;
  }
}

bool ADB::StartedServer() const {
  return state_->started_server.load();
}

bool ADB::StopServerIfOwned() const {
  if (!StartedServer()) {
    log::Debug("Leaving the adb server running: this run did not start it");
    return false;
  }
  auto listed = ListDevices();
  if (!listed) {
    // Without the list, other phones may be attached.
    log::Debugf("Leaving the adb server running: {}", listed.error());
    return false;
  }
  std::vector<ListedDevice> others;
  for (const ListedDevice& device : *listed) {
    if (Serial.empty() ? listed->size() > 1 : device.serial != Serial) others.push_back(device);
  }
  if (!others.empty()) {
    log::Debugf("Leaving the adb server running: other devices are attached to it: {}",
                DescribeDevices(others));
    return false;
  }
  return KillServer().has_value();
}

support::Result<std::string> ADB::KillServer() const {
  log::Debug("Killing adb server");
  support::process::Captured out = RunCaptured({"kill-server"});
  if (!out.status) {
    log::Debug("kill-server failed");
    return std::unexpected(out.status.error());
  }
  log::Debug("kill-server ok");
  return std::string(support::TrimSpace(out.output));
}

}  // namespace tarnwick::adb
