#include "adb/phone.h"

#include "adb/carried_collector.h"
#include "adb/phone_folders.h"
#include "adb/platform_tools.h"
#include "log/logger.h"
#include "support/base/strings.h"
#include "support/digest/sha256.h"

namespace tarnwick::adb {

namespace {

// Phone files of one APK that processing needs whole are held in memory up
// to this size.
constexpr int64_t kStreamingBufferBytes = 104857600;  // 100 MiB

}  // namespace

Phone::Phone(ADB& client) : adb_(client), puller_(client, kStreamingBufferBytes) {}

Phone::~Phone() = default;

support::Status Phone::ReadFacts() {
  CommandOutput abi = adb_.Shell({"getprop ro.product.cpu.abi"});
  if (!abi.ok()) return std::unexpected(abi.status.error());
  cpu_ = std::string(support::TrimSpace(abi.text));
  log::Debugf("CPU architecture: {}", cpu_);

  CommandOutput env = adb_.Shell({"env"});
  if (!env.ok()) {
    return std::unexpected(support::Wrap(env.status.error(), "failed to run `adb shell env`"));
  }
  PhoneFolders folders = ParsePhoneFolders(env.text);
  tmp_dir_ = std::move(folders.TmpDir);
  sdcard_ = std::move(folders.SdCard);
  log::Debugf("Found temp folder at {}", tmp_dir_);
  log::Debugf("Found sdcard at {}", sdcard_);
  return {};
}

void Phone::InstallCollector() {
  auto collector = GetCollector(adb_, tmp_dir_, cpu_);
  if (!collector) {
    log::Debugf("failed to upload collector: {}", collector.error());
    return;
  }
  collector_ = std::make_unique<adb::Collector>(std::move(*collector));
  // The bytes Install pushed: the carried build for this ABI.
  auto build = CollectorBuildFor(cpu_);
  const auto bytes = build ? CarriedCollector(*build) : std::nullopt;
  if (!bytes) return;
  support::digest::Sha256 sha;
  sha.Update(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  auto hex = sha.HexDigest();
  if (!hex) return;
  pushed_ = PushedCollector{*build, collector_->ExePath, bytes->size(), *hex};
  log::Debugf("Pushed collector {} to {}: {} bytes, SHA-256 {}", pushed_->build,
              pushed_->remote_path, pushed_->size, pushed_->sha256);
}

void Phone::DetectShellProtocol() {
  // The order matters: the timeout probe reads the answer stored by this call, and without the
  // shell protocol it settles on no without asking the phone.
  puller_.DetectShellProtocol();
  puller_.DetectPhoneTimeout();
}

support::Status Phone::BackupToWorkingFolder(const std::string& argument) const {
  if (auto written = adb_.Backup(argument); !written) return written;
  return adb_.ConfirmStillThere();
}

support::Status Phone::BugreportToWorkingFolder() const {
  if (auto written = adb_.Bugreport(); !written) return written;
  return adb_.ConfirmStillThere();
}

PhoneCleanup Phone::Finish() {
  PhoneCleanup cleanup;
  if (collector_ != nullptr) {
    if (auto cleaned = collector_->Clean(); !cleaned) {
      cleanup.left.push_back({collector_->ExePath, cleaned.error().message()});
    }
  }
  // A copy that was cut short could not remove the phone's file behind it.
  for (const std::string& path : puller_.TakeLeftOnPhone()) {
    puller_.cleanupDeviceFile(path);
  }
  for (const std::string& path : puller_.TakeLeftOnPhone()) {
    cleanup.left.push_back({path, "it could not be removed"});
  }
  cleanup.server_stopped = adb_.StopServerIfOwned();
  (void)adb_.RemoveDeployedTools();
  return cleanup;
}

void Phone::SetFactsForTesting(std::string cpu, std::string tmp_dir, std::string sdcard) {
  cpu_ = std::move(cpu);
  tmp_dir_ = std::move(tmp_dir);
  sdcard_ = std::move(sdcard);
}

}  // namespace tarnwick::adb
