// The backup and bugreport modules: files the phone makes when asked, then
// taken whole into backup.ab and bugreport.zip. They differ only in what
// the phone is asked for; the taking is one step, TakeFromPhone.
#include "modules/phone_made_file.h"

#include <algorithm>
#include <string>

#include "acquisition/store.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "support/base/quote.h"

namespace tarnwick::modules {

namespace {

constexpr const char* kOnlySms = "Only SMS";
constexpr const char* kEverything = "Everything";
constexpr const char* kNoBackup = "No backup";

constexpr std::string_view kBackupMagic = "ANDROID BACKUP\n";

// The one step: the store takes the file by its own road.
support::Result<acquisition::TakenFile> TakeFromPhone(RunContext& context,
                                                      const acquisition::PhoneMadeFile& file) {
  return context.store.TakePhoneMadeFile(file);
}

acquisition::PhoneMadeFile BackupFile(const std::string& argument) {
  return {
      .kind = acquisition::PhoneMadeFile::Kind::kBackup,
      .backup_argument = argument,
      .name = "backup.ab",
      .what = "backup",
      .label = "Backup",
      .waiting = "waiting for the phone's user to confirm the backup",
      .failure_note = "Impossible to get backup",
      .stream_context = fmt::format("failed to stream backup {} to zip", support::Quote(argument)),
  };
}

acquisition::PhoneMadeFile BugreportFile() {
  return {
      .kind = acquisition::PhoneMadeFile::Kind::kBugreport,
      .backup_argument = "",
      .name = "bugreport.zip",
      .what = "bugreport",
      .label = "Bugreport",
      .waiting = "the phone is writing the report",
      .failure_note = "Impossible to generate bugreport",
      .stream_context = "failed to stream bugreport to zip",
  };
}

class Backup final : public Module {
 public:
  std::string Name() const override { return "backup"; }

  support::Status Run(RunContext& context) override {
    log::Info("Would you like to take a backup of the device?");
    auto choice = context.choose("Backup", {kOnlySms, kEverything, kNoBackup});
    if (!choice) {
      return std::unexpected(
          support::Wrap(choice.error(), "failed to make selection for backup option"));
    }
    if (*choice == kNoBackup) return {};
    const std::string argument = *choice == kOnlySms ? "com.android.providers.telephony" : "-all";
    log::Logf(log::INFO, {.blank_line_after = true},
              "Generating a backup with argument {}. Please check the device to authorize the "
              "backup...",
              argument);
    auto taken = TakeFromPhone(context, BackupFile(argument));
    if (!taken) return std::unexpected(taken.error());
    // Kept as collected either way; what it holds is said, not judged away.
    switch (ExamineBackup(*taken)) {
      case BackupContent::kData:
        log::Info("Backup completed!");
        break;
      case BackupContent::kNoData:
        log::Warning(
            "The backup holds no data: the backup was probably not confirmed on the phone, or the "
            "phone refused it");
        context.note = "the backup holds no data";
        break;
      case BackupContent::kNotABackup:
        log::Warning(
            "The backup is not an Android backup (it does not start with \"ANDROID BACKUP\"): the "
            "phone probably refused it");
        context.note = "not an Android backup";
        break;
    }
    return {};
  }
};

class Bugreport final : public Module {
 public:
  std::string Name() const override { return "bugreport"; }

  support::Status Run(RunContext& context) override {
    log::Info("Generating a bugreport for the device...");
    if (auto taken = TakeFromPhone(context, BugreportFile()); !taken) {
      return std::unexpected(taken.error());
    }
    log::Debug("Bugreport completed!");
    return {};
  }
};

}  // namespace

BackupContent ExamineBackup(const acquisition::TakenFile& taken) {
  std::string_view head = taken.head;
  if (!head.starts_with(kBackupMagic)) return BackupContent::kNotABackup;
  // The header's four lines: magic, version, compressed flag, encryption.
  size_t end = 0;
  // Each pass moves `end` just past one newline, the first being the magic's own, so it finishes
  // as the header's length: "ANDROID BACKUP\n5\n0\nnone\n" gives 15, 17, 19, then 24. A header cut
  // short counts as a backup without data.
  for (int line = 0; line < 4; ++line) {
    end = head.find('\n', end);
    if (end == std::string_view::npos) return BackupContent::kNoData;
    ++end;
  }
  // The first test still matters beside the second: a header of 512 bytes or more with nothing
  // after it would pass the size limit.
  if (taken.size <= end || taken.size < kMinBackupBytes) return BackupContent::kNoData;
  const std::string_view header = head.substr(0, end);
  // The leading newline belongs to the version line, so the flag must be exactly "0"; "10" would
  // not match.
  const bool plain_tar = header.ends_with("\n0\nnone\n");
  // Zeros prove an empty tar only when `head` is the whole file; otherwise data could follow them.
  // For example, 1024 zeros after a 24-byte header make 1048 bytes, which passes the size limit
  // above.
  if (plain_tar && taken.size == head.size()) {
    // A tar of nothing is its end blocks: zeros only.
    const std::string_view tar = head.substr(end);
    if (std::all_of(tar.begin(), tar.end(), [](char c) { return c == '\0'; })) {
      return BackupContent::kNoData;
    }
  }
  return BackupContent::kData;
}

std::unique_ptr<Module> NewBackup() {
  return std::make_unique<Backup>();
}

std::unique_ptr<Module> NewBugreport() {
  return std::make_unique<Bugreport>();
}

}  // namespace tarnwick::modules
