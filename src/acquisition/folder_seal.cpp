// The end of a folder store: its records in their order, the log, secure storage.
#include "acquisition/folder_store.h"
#include "acquisition/hash_manifest.h"
#include "acquisition/secure_storage.h"
#include "acquisition/storage_folder.h"
#include "log/logger.h"
#include "support/base/fd.h"
#include "support/base/write_file.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

using support::Status;

namespace {

constexpr const char* kRecordName = "run.json";

// Writes `text` over the file at `path`, which holds as many bytes: the same
// file, no block added, so that a full disk does not keep the record from
// changing. A record of another length takes a new file in its place.
Status Overwrite(const std::string& path, std::string_view text) {
  using support::paths::OpenFlags;
  auto file =
      support::paths::Open(path, OpenFlags::kRead | OpenFlags::kNoFollow | OpenFlags::kNonBlocking);
  if (!file) return std::unexpected(file.error());
  auto info = support::paths::StatFd(file->get(), path);
  if (!info) return std::unexpected(info.error());
  if (info->type != support::paths::FileType::kRegular || info->size != text.size()) {
    (void)file->close();
    auto written =
        support::WriteFile(path, text, support::Sync::kYes, support::OnFailure::kKeep, 0644);
    if (!written) return std::unexpected(written.error().error);
    return {};
  }
  // Hashing made it read-only; the manifest's mend makes it so again.
  if (auto writable = support::paths::ChangeMode(file->get(), 0600, path); !writable) {
    return writable;
  }
  (void)file->close();
  auto open = support::paths::Open(
      path, OpenFlags::kReadWrite | OpenFlags::kNoFollow | OpenFlags::kNonBlocking);
  if (!open) return std::unexpected(open.error());
  if (auto written = support::WriteAllAt(open->get(), text, 0, path); !written) return written;
  if (auto synced = support::SyncFd(open->get(), path); !synced) return synced;
  return open->close(path);
}

}  // namespace

Status FolderStore::CaptureLog() {
  auto close = log::Get().EnableFileLog(log::DEBUG, support::paths::Join(folder_, "command.log"));
  if (!close) return std::unexpected(support::Wrap(close.error(), "failed to enable file logging"));
  close_log_ = std::move(*close);
  return {};
}

const RunFiles* FolderStore::OwnFiles() {
  if (run_.made_folder) return nullptr;
  own_files_ = written_;
  // The run's records beside the artefacts.
  for (const char* record : kAcquisitionMarkers) own_files_.AddFile(record);
  return &own_files_;
}

void FolderStore::CloseLog() {
  if (!close_log_) return;
  log::CloseFunc close = std::move(close_log_);
  close_log_ = nullptr;
  close();
  // A command.log that lost lines (a full disk, said on the console) is not the whole trace.
  if (log::Get().FileLogFailed()) failed_ = true;
  // hashes.csv was written while the log was still growing: its row for
  // command.log is brought up to the final content, so the manifest verifies.
  if (auto mended = MendManifestRow(folder_, "command.log"); !mended) {
    log::ErrorExc("Failed to update the digest of command.log in hashes.csv", mended.error());
    fatal_ = true;
  }
}

int FolderStore::StatusNow(const Ending& ending) const {
  return ExitStatus(ending.signal, fatal_, failed_);
}

bool FolderStore::Record(const Ending& ending) {
  if (!ending.record || record_failed_) return false;
  RunEnd end;
  if (recorded_) {
    if (recorded_->exit_status == StatusNow(ending)) return true;
    end = *recorded_;
    end.exit_status = StatusNow(ending);
  } else {
    // What a reused folder holds besides the run's files, run.json counted
    // as the run's before it is written: from here on only the run's own
    // records change in the folder.
    std::optional<std::vector<OtherFile>> others;
    if (const RunFiles* own = OwnFiles()) {
      RunFiles records = *own;
      records.AddFile(kRecordName);
      others = OtherFiles(folder_, records);
    }
    end = {.exit_status = StatusNow(ending),
           .signal = ending.signal,
           .cuts = Cuts(),
           .other_files = std::move(others),
           .ended = std::chrono::system_clock::now()};
  }
  auto text = ending.record(end);
  if (!recorded_) {
    support::Status saved =
        text ? Save(kRecordName, *text) : support::Status(std::unexpected(text.error()));
    if (!saved) {
      log::ErrorExc("Failed to save the record of the run", saved.error());
      record_failed_ = true;
      failed_ = true;
      return false;
    }
    recorded_ = std::move(end);
    return true;
  }
  // The status changed after run.json was listed: the record and its row follow.
  const std::string path = support::paths::Join(folder_, kRecordName);
  support::Status rewritten =
      text ? Overwrite(path, *text) : support::Status(std::unexpected(text.error()));
  if (rewritten) rewritten = MendManifestRow(folder_, kRecordName);
  if (!rewritten) {
    log::ErrorExc("Failed to update the record of the run", rewritten.error());
    return false;
  }
  recorded_ = std::move(end);
  return true;
}

int FolderStore::Seal(const Ending& ending) {
  failed_ = failed_ || ending.failed;
  BeforeFinishingStep("run.json");
  (void)Record(ending);
  std::vector<std::string> cut;
  for (const CutArtefact& artefact : Cuts()) cut.push_back(artefact.name);
  BeforeFinishingStep("hashes.csv");
  if (auto manifest = HashFiles(folder_, StorageMode::kNormal, cut, OwnFiles()); !manifest) {
    // Without a manifest the acquisition cannot be verified later. The run
    // still records its description and secures the folder, and the exit
    // status says that it failed.
    log::ErrorExc("Failed to generate list of file hashes", manifest.error());
    fatal_ = true;
  }
  BeforeFinishingStep("acquisition.json");
  log::Info("Saving details about acquisition and device...");
  support::Status described =
      ending.description
          ? support::Status()
          : std::unexpected(support::Wrap(ending.description.error(),
                                          "failed to json marshal the acquisition details"));
  if (described) {
    // Synced: a file system may report a full disk only when the data is flushed.
    auto written =
        support::WriteFile(support::paths::Join(folder_, "acquisition.json"), *ending.description,
                           support::Sync::kYes, support::OnFailure::kKeep, 0644);
    if (!written) {
      described = std::unexpected(
          support::Wrap(written.error().error, "failed to write acquisition details to file"));
    }
  }
  if (!described) {
    log::ErrorExc("Failed to save the acquisition details", described.error());
    failed_ = true;
  }
  BeforeFinishingStep("command.log");
  LogVerdict(ending);
  // Before the folder is zipped its log is closed and run.json final, so
  // that the secured copy holds the record as the run ends.
  BeforeFinishingStep("secure storage");
  support::Status secured = StoreFolderSecurely({.streaming_mode = false,
                                                 .uuid = run_.uuid,
                                                 .storage_path = folder_,
                                                 .program_directory = run_.program_directory,
                                                 .close_log =
                                                     [&] {
                                                       CloseLog();
                                                       (void)Record(ending);
                                                     },
                                                 .only = OwnFiles()});
  if (!secured) {
    log::ErrorExc("Something failed while encrypting the acquisition", secured.error());
    log::Logf(log::WARNING, {.label = log::WARNING},
              "The secure storage of the acquisition folder failed! The data is unencrypted!");
    failed_ = true;
  }
  CloseLog();
  // A folder that secure storage did not take still holds run.json.
  if (support::paths::Lstat(support::paths::Join(folder_, kRecordName))) (void)Record(ending);
  return StatusNow(ending);
}

}  // namespace tarnwick::acquisition
