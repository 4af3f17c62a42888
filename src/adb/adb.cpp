#include "adb/adb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "adb/device_list.h"
#include "adb/platform_tools.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/paths/paths.h"
#include "support/process/process.h"

namespace tarnwick::adb {

namespace process = support::process;
using support::Errorf;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kAdbName = "adb";
constexpr std::string_view kIntrusionLogActivity =
    "com.google.android.gms/.intrusiondetection.ui.retrieval.IntrusionDetectionRetrievalActivity";

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The first executable `adb` in an absolute PATH entry. An empty or relative
// entry would resolve against the working directory, and a program is never
// taken from there implicitly, so such entries are skipped.
std::optional<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view dir : support::Split(path, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = support::paths::Join(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string Trimmed(std::string_view text) {
  return std::string(support::TrimSpace(text));
}

}  // namespace

std::vector<std::string> ADB::WithSerial(const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  full.reserve(args.size() + 2);
  if (!Serial.empty()) {
    full.push_back("-s");
    full.push_back(Serial);
  }
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

Status ADB::FindExe() {
  if (auto deployed = DeployAssets(); !deployed) return deployed;
  if (auto found = LookPath(kAdbName)) {
    ExePath = *found;
    return {};
  }
  auto exe = support::paths::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  ExePath = support::paths::Join(exe->substr(0, exe->rfind('/') + 1), kAdbName);
  struct stat st {};
  if (::stat(ExePath.c_str(), &st) != 0) {
    log::Debugf("ADB doesn't exist at {}", ExePath);
    return support::Fail("Impossible to find ADB");
  }
  return {};
}

Result<ADB> ADB::New() {
  ADB adb;
  if (auto found = adb.FindExe(); !found) {
    return std::unexpected(
        support::Wrapf(found.error(), "failed to find a usable adb executable: {}", found.error()));
  }
  log::Debugf("ADB found at path: {}", adb.ExePath);
  log::Debug("Killing existing ADB server if running");
  (void)adb.KillServer();
  if (auto devices = adb.Devices(); !devices) return std::unexpected(devices.error());
  return adb;
}

CommandOutput ADB::Exec(const std::vector<std::string>& args) const {
  process::Captured out = process::Output({ExePath, WithSerial(args)});
  return {std::move(out.output), std::move(out.status)};
}

Status ADB::ExecStream(const std::vector<std::string>& args, support::Writer& sink) const {
  return process::Stream({ExePath, WithSerial(args)}, sink);
}

CommandOutput ADB::Shell(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"shell"};
  full.insert(full.end(), args.begin(), args.end());
  CommandOutput out = Exec(full);
  // Trimmed in place: a file listing can run to many megabytes.
  const std::string_view kept = support::TrimSpace(out.text);
  const size_t start = static_cast<size_t>(kept.data() - out.text.data());
  out.text.resize(start + kept.size());
  out.text.erase(0, start);
  return out;
}

Result<std::string> ADB::GetState() const {
  log::Debug("Starting get-state");
  CommandOutput out = Exec({"get-state"});
  if (!out.ok()) {
    log::Debug("get-state failed");
    return std::unexpected(out.status.error());
  }
  log::Debug("get-state ok");
  return Trimmed(out.text);
}

CommandOutput ADB::Pull(const std::string& remote, const std::string& local) const {
  return Exec({"pull", remote, local});
}

CommandOutput ADB::Push(const std::string& local, const std::string& remote) const {
  return Exec({"push", local, remote});
}

Status ADB::Backup(const std::string& argument) const {
  process::Captured out =
      process::Output({ExePath, WithSerial({"backup", "-nocompress", argument})},
                      process::Stderr::kMergeWithStdout);
  if (!out.status) {
    const support::Error& err = out.status.error();
    return std::unexpected(support::Wrapf(err, "{}: {}", err, out.output));
  }
  return {};
}

Status ADB::Bugreport() const {
  return process::Run({ExePath, WithSerial({"bugreport", "bugreport.zip"})});
}

Status ADB::IL() const {
  CommandOutput out = Shell({"am", "start", "-n", std::string(kIntrusionLogActivity)});
  if (!out.ok()) {
    return std::unexpected(
        Errorf("failed to start IL activity: {}: {}", out.status.error(), Trimmed(out.text)));
  }
  return {};
}

Result<bool> ADB::FileExists(const std::string& path) const {
  CommandOutput out = Shell({"[", "-f", support::ShellQuote(path), "] || echo 1"});
  if (!out.ok()) return std::unexpected(out.status.error());
  return Trimmed(out.text) != "1";
}

Result<std::vector<std::string>> ADB::Devices() const {
  process::Captured out = process::Output({ExePath, {"devices"}});
  if (!out.status) {
    return std::unexpected(support::Wrapf(
        out.status.error(), "failed to use the adb executable: {}", out.status.error()));
  }
  std::vector<std::string> serials = ParseDevices(out.output);
  for (const std::string& serial : serials) log::Debug("Found new device: ", serial);
  return serials;
}

Result<std::string> ADB::KillServer() const {
  log::Debug("Killing adb server");
  process::Captured out = process::Output({ExePath, {"kill-server"}});
  if (!out.status) {
    log::Debug("kill-server failed");
    return std::unexpected(out.status.error());
  }
  log::Debug("kill-server ok");
  return Trimmed(out.output);
}

Result<std::string> ADB::SetSerial(const std::string& requested) {
  auto devices = Devices();
  if (!devices) return std::unexpected(devices.error());
  std::string wanted = Trimmed(requested);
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
    return std::unexpected(Errorf("serial {} not found in the device list", wanted));
  }
  if (devices->size() > 1) {
    return support::Fail(
        "multiple devices connected, please stop Tarnwick and provide a serial number");
  }
  Serial.clear();
  return std::string();
}

namespace {
ADB& ClientStorage() {
  static ADB client;
  return client;
}
}  // namespace

ADB& Client() {
  return ClientStorage();
}
void SetClient(ADB client) {
  ClientStorage() = std::move(client);
}

}  // namespace tarnwick::adb
