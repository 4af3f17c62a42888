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

Phone::Phone(const ADB& client)
    : adb_(&client), puller_(client.ExePath, client.Serial, kStreamingBufferBytes) {}

Phone::~Phone() = default;

support::Status Phone::ReadFacts() {
  CommandOutput abi = adb_->Shell({"getprop ro.product.cpu.abi"});
  if (!abi.ok()) return std::unexpected(abi.status.error());
  cpu_ = std::string(support::TrimSpace(abi.text));
  log::Debugf("CPU architecture: {}", cpu_);

  CommandOutput env = adb_->Shell({"env"});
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
  auto collector = GetCollector(*adb_, tmp_dir_, cpu_);
  if (!collector) {
    log::Debugf("failed to upload collector: {}", collector.error());
    return;
  }
  collector_ = std::make_unique<adb::Collector>(std::move(*collector));
}

std::optional<PushedCollector> Phone::Pushed() const {
  if (collector_ == nullptr) return std::nullopt;
  auto build = CollectorBuildFor(collector_->Architecture);
  if (!build) return std::nullopt;
  auto bytes = CarriedCollector(*build);
  if (!bytes) return std::nullopt;
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  support::digest::Sha256 digest;
  digest.Update(data);
  auto hex = digest.HexDigest();
  if (!hex) return std::nullopt;
  return PushedCollector{*build, collector_->ExePath, data.size(), *hex};
}

void Phone::DetectShellProtocol() {
  puller_.DetectShellProtocol();
  puller_.DetectPhoneTimeout();
}

support::Status Phone::BackupToWorkingFolder(const std::string& argument) const {
  if (auto written = adb_->Backup(argument); !written) return written;
  return adb_->ConfirmStillThere();
}

support::Status Phone::BugreportToWorkingFolder() const {
  if (auto written = adb_->Bugreport(); !written) return written;
  return adb_->ConfirmStillThere();
}

void Phone::Finish() {
  if (collector_ != nullptr) (void)collector_->Clean();
  (void)adb_->KillServer();
  (void)CleanAssets();
}

void Phone::SetFactsForTesting(std::string cpu, std::string tmp_dir, std::string sdcard) {
  cpu_ = std::move(cpu);
  tmp_dir_ = std::move(tmp_dir);
  sdcard_ = std::move(sdcard);
}

}  // namespace tarnwick::adb
