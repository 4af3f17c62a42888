// The phone session: one phone, reached through one adb client, for the
// length of a run. It holds what the run learns about the phone at the start
// (CPU ABI, temporary and storage folders, whether the phone offers the
// shell protocol), the collector it put there, and the phone's share of the
// work that is not a module's: asking the phone to make a backup or a
// bugreport, removing what the run left on the phone, stopping adb.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "adb/collector.h"
#include "adb/streaming_puller.h"
#include "support/base/error.h"

namespace tarnwick::adb {

// The collector program this run put on the phone: the carried build, where
// it went, and the size and SHA-256 (64 lower-case hex digits) of the bytes
// pushed, so that the copy on the phone can be told from the phone's own files.
struct PushedCollector {
  std::string build;  // "collector_arm64", ...
  std::string remote_path;
  std::uint64_t size = 0;
  std::string sha256;
};

// What the phone's part of finishing did: the phone files this run made
// that are still there (the collector, a bugreport) with why, and whether
// the adb server was stopped.
struct PhoneCleanup {
  struct Leftover {
    std::string path;
    std::string why;
  };
  std::vector<Leftover> left;
  bool server_stopped = false;
};

class Phone {
 public:
  // A session on the phone `client` addresses; the client must outlive it.
  // Every command of the session, its streams included, runs through that
  // one client, so the client's waits and LostPhoneWatch cover them all.
  explicit Phone(ADB& client);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const ADB& Adb() const { return adb_; }

  // Reads the CPU ABI (`getprop ro.product.cpu.abi`) and the temporary and
  // storage folders (`env`). Fails with the getprop command's error, or with
  // the env command's wrapped.
  support::Status ReadFacts();
  // Puts the collector that fits the CPU ABI into the temporary folder. A
  // phone without one keeps working without it: the failure is logged at
  // DEBUG and Collector() stays null.
  void InstallCollector();
  // Asks `adb features` once whether the phone offers the shell protocol,
  // which decides how Streams() runs phone commands, and then whether the
  // phone has `timeout`, which decides where bounded reads end.
  void DetectShellProtocol();

  const std::string& Cpu() const { return cpu_; }
  const std::string& TmpDir() const { return tmp_dir_; }
  const std::string& SdCard() const { return sdcard_; }
  // The installed collector, or null.
  const adb::Collector* Collector() const { return collector_.get(); }
  // What InstallCollector pushed, or nothing when no collector went onto the phone.
  const std::optional<PushedCollector>& Pushed() const { return pushed_; }
  // Phone commands streamed into a sink (file copies, backups, bugreports).
  const StreamingPuller& Streams() const { return puller_; }

  // The phone-made files as adb itself writes them into the working folder:
  // `adb backup -nocompress <argument>` (backup.ab) and `adb bugreport
  // bugreport.zip`. Fail with adb's error, or when the phone is gone
  // afterwards (ADB::ConfirmStillThere).
  support::Status BackupToWorkingFolder(const std::string& argument) const;
  support::Status BugreportToWorkingFolder() const;

  // The phone's part of finishing a run: removes the collector and any
  // phone-made file a copy left there from the phone, stops the adb server
  // when this run started it and no other phone uses it
  // (ADB::StopServerIfOwned), and removes the platform tool files this run
  // deployed. Each step runs
  // whatever the one before did; the outcome says what is left on the phone.
  PhoneCleanup Finish();

  // For tests: facts as ReadFacts would have found them.
  void SetFactsForTesting(std::string cpu, std::string tmp_dir, std::string sdcard);
  void SetShellProtocolForTesting(bool offered) { puller_.SetShellProtocol(offered); }
  void SetPhoneTimeoutForTesting(bool available) { puller_.SetPhoneTimeout(available); }
  void SetCollectorForTesting(std::unique_ptr<adb::Collector> collector) {
    collector_ = std::move(collector);
  }

 private:
  ADB& adb_;
  std::string cpu_;
  std::string tmp_dir_;
  std::string sdcard_;
  std::unique_ptr<adb::Collector> collector_;
  std::optional<PushedCollector> pushed_;
  StreamingPuller puller_;
};

}  // namespace tarnwick::adb
