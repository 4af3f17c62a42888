#include "acquisition/acquisition.h"

#include <cstdlib>
#include <filesystem>

#include "acquisition/archive_store.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/folder_store.h"
#include "acquisition/hash_manifest.h"
#include "acquisition/secure_storage.h"
#include "acquisition/storage_folder.h"
#include "adb/phone.h"
#include "support/base/strings.h"
#include "support/base/write_file.h"
#include "support/crypto/crypto.h"
#include "support/json/json.h"
#include "support/paths/file_system.h"
#include "support/paths/no_follow.h"
#include "support/paths/paths.h"
#include "version.h"

namespace tarnwick::acquisition {

using support::Error;
using support::Result;
using support::Status;

namespace {

// A random version 4 UUID in its 36-character lower-case text form. Without
// a working random source the run cannot be named, and cannot go on.
Result<std::string> NewUUID() {
  unsigned char b[16];
  if (auto st = support::crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(b), sizeof b}); !st) {
    return std::unexpected(
        support::Errorf("failed to generate a random UUID: {}", st.error().message()));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = support::HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  for (size_t dash : {8, 13, 18, 23}) hex.insert(dash, 1, '-');
  return hex;
}

}  // namespace

Acquisition::Acquisition() = default;
Acquisition::~Acquisition() = default;

Result<std::unique_ptr<Acquisition>> Acquisition::New(const std::string& output,
                                                      adb::Phone& phone) {
  auto acq = std::make_unique<Acquisition>();
  auto uuid = NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  acq->UUID = *uuid;
  acq->Started = std::chrono::system_clock::now();
  acq->TarnwickVersion = kVersion;
  acq->StoragePath = output.empty() ? acq->UUID : output;
  acq->phone_ = &phone;

  if (auto made = acq->MakeFolder(); !made) return std::unexpected(made.error());
  if (auto facts = phone.ReadFacts(); !facts) return std::unexpected(facts.error());
  phone.InstallCollector();
  if (auto chosen = acq->ChooseStore(output); !chosen) return std::unexpected(chosen.error());
  return acq;
}

Status Acquisition::MakeFolder() {
  auto found = support::paths::Stat(StoragePath);
  if (!found) {
    if (found.error().kind() != support::ErrorKind::kNotFound)
      return std::unexpected(found.error());
    if (auto made = support::paths::MakeFolderNoFollow(StoragePath, 0755); !made) {
      return std::unexpected(support::Wrap(made.error(), "failed to create acquisition folder"));
    }
    created_folder_ = true;
    return {};
  }
  if (found->type != support::paths::FileType::kFolder) {
    return support::Fail("path exist and is not a folder");
  }
  return CheckReusedFolder(StoragePath, support::paths::ExecutableDirectory());
}

Status Acquisition::ChooseStore(const std::string& output) {
  // The -output folder exists now: the archive goes there, and the working
  // folder the run removes at the end is a new one inside it, so that the
  // -output folder and what it held stay.
  auto writer = output.empty() ? NewEncryptedZipWriter(UUID)
                               : NewEncryptedZipWriter(UUID, support::paths::ExecutableDirectory(),
                                                       StoragePath);
  if (writer && !output.empty()) {
    const std::string working = support::paths::Join(StoragePath, UUID);
    if (auto made = support::paths::MakeFolderNoFollow(working, 0755); !made) {
      (void)(*writer)->Close();
      (void)support::paths::Remove((*writer)->GetOutputPath());
      (void)support::paths::Remove((*writer)->GetOutputPath() + ".sha256");
      return std::unexpected(support::Wrap(made.error(), "failed to create acquisition folder"));
    }
    StoragePath = working;
    created_folder_ = true;
  }
  if (!writer) {
    log::Debug("Encrypted streaming not available, using normal mode");
    StreamingMode = false;
    auto close =
        log::Get().EnableFileLog(log::DEBUG, support::paths::Join(StoragePath, "command.log"));
    if (!close) {
      return std::unexpected(support::Wrap(close.error(), "failed to enable file logging"));
    }
    close_log_ = std::move(*close);
    auto folder = std::make_unique<FolderStore>(StoragePath, *phone_);
    folder_store_ = folder.get();
    store_ = std::move(folder);
    return {};
  }
  log::Info("Using encrypted streaming mode - data will be written directly to encrypted archive");
  StreamingMode = true;
  auto archive = std::make_unique<ArchiveStore>(std::move(*writer), *phone_);
  archive_ = archive.get();
  store_ = std::move(archive);
  log_buffer_ = std::make_unique<support::StringWriter>();
  auto close = log::Get().EnableWriterLog(log::DEBUG, *log_buffer_);
  if (!close) {
    return std::unexpected(support::Wrap(close.error(), "failed to enable writer logging"));
  }
  close_log_ = std::move(*close);
  phone_->DetectShellProtocol();
  return {};
}

std::string Acquisition::Destination() const {
  if (archive_ != nullptr) return archive_->Writer().GetOutputPath();
  return StoragePath;
}

const RunFiles* Acquisition::OwnFiles() {
  if (created_folder_ || folder_store_ == nullptr) return nullptr;
  own_files_ = folder_store_->Written();
  // The run's records beside the artefacts.
  for (const char* record : kAcquisitionMarkers) own_files_.AddFile(record);
  return &own_files_;
}

std::optional<std::vector<OtherFile>> Acquisition::OthersInFolder() {
  const RunFiles* own = OwnFiles();
  if (own == nullptr) return std::nullopt;
  RunFiles records = *own;
  records.AddFile("run.json");
  return OtherFiles(StoragePath, records);
}

Result<std::string> Acquisition::ToJson() const {
  support::json::Writer w(1);
  w.BeginObject();
  w.Field("uuid", UUID);
  w.Field("tarnwick_version", TarnwickVersion);
  w.Field("storage_path", StoragePath);
  w.Field("started", support::json::Time::FromSystemClock(Started));
  if (Completed == Time{}) {
    w.Field("completed", support::json::Time{});
  } else {
    w.Field("completed", support::json::Time::FromSystemClock(Completed));
  }
  static const std::string kUnknown;
  w.Field("collector", phone_ != nullptr ? phone_->Collector() : nullptr);
  w.Field("tmp_dir", phone_ != nullptr ? phone_->TmpDir() : kUnknown);
  w.Field("sdcard", phone_ != nullptr ? phone_->SdCard() : kUnknown);
  w.Field("cpu", phone_ != nullptr ? phone_->Cpu() : kUnknown);
  w.Field("streaming_mode", StreamingMode);
  w.EndObject();
  return w.Finish();
}

Status Acquisition::StoreInfo() {
  if (StreamingMode) return {};
  log::Info("Saving details about acquisition and device...");
  auto json = ToJson();
  if (!json) {
    return std::unexpected(
        support::Wrap(json.error(), "failed to json marshal the acquisition details"));
  }
  std::string path = support::paths::Join(StoragePath, "acquisition.json");
  // Synced: a file system may report a full disk only when the data is flushed.
  auto written =
      support::WriteFile(path, *json, support::Sync::kYes, support::OnFailure::kKeep, 0644);
  if (!written) {
    return std::unexpected(
        support::Wrap(written.error().error, "failed to write acquisition details to file"));
  }
  return {};
}

void Acquisition::CloseLog() {
  if (!close_log_) return;
  log::CloseFunc close = std::move(close_log_);
  close_log_ = nullptr;
  close();
  if (StreamingMode) return;
  // A command.log that lost lines (a full disk, said on the console) is not the whole trace.
  if (log::Get().FileLogFailed()) MarkFailed();
  // hashes.csv was written while the log was still growing: its row for
  // command.log is brought up to the final content, so the manifest verifies.
  if (auto mended = MendManifestRow(StoragePath, "command.log"); !mended) {
    log::ErrorExc("Failed to update the digest of command.log in hashes.csv", mended.error());
    manifest_mend_failed_ = true;
  }
}

void Acquisition::StampCompleted() {
  if (Completed == Time{}) Completed = std::chrono::system_clock::now();
}

namespace {

// The names of the store's artefacts cut short.
std::vector<std::string> CutNames(const Store& store) {
  std::vector<std::string> names;
  for (const CutArtefact& cut : store.Cuts()) names.push_back(cut.name);
  return names;
}

}  // namespace

bool Acquisition::Seal(const std::function<void()>& on_phone,
                       const std::function<void()>& before_securing) {
  StampCompleted();
  if (StreamingMode) {
    log::Info("Finalizing encrypted acquisition...");
    if (on_phone) on_phone();
    if (before_securing) before_securing();
    return true;
  }
  if (on_phone) on_phone();
  if (run_record_) {
    auto text = run_record_();
    Status saved = text ? store_->Save("run.json", *text) : Status(std::unexpected(text.error()));
    if (!saved) {
      log::ErrorExc("Failed to save the record of the run", saved.error());
      MarkFailed();
    } else {
      run_record_stored_ = true;
    }
  }
  bool hashed = true;
  if (auto manifest = HashFiles(StoragePath, StorageMode::kNormal, CutNames(*store_), OwnFiles());
      !manifest) {
    // Without a manifest the acquisition cannot be verified later. The run
    // still records its description, secures the folder and cleans up the
    // phone, and the exit status says that it failed.
    log::ErrorExc("Failed to generate list of file hashes", manifest.error());
    hashed = false;
  }
  if (auto stored = StoreInfo(); !stored) {
    log::ErrorExc("Failed to save the acquisition details", stored.error());
    MarkFailed();
  }
  if (before_securing) before_securing();
  if (auto secured = StoreSecurely(*this); !secured) {
    log::ErrorExc("Something failed while encrypting the acquisition", secured.error());
    log::Logf(log::WARNING, {.label = log::WARNING},
              "The secure storage of the acquisition folder failed! The data is unencrypted!");
    MarkFailed();
  }
  return hashed;
}

void Acquisition::CompleteArchive() {
  EncryptedZipWriter& writer = archive_->Writer();
  // Digests of every entry so far, the counterpart of a folder's hashes.csv.
  if (auto digests = writer.AddEntryDigests("entries.sha256"); !digests) {
    log::ErrorExc("Failed to store entry digests in encrypted archive", digests.error());
    MarkFailed();
  }
  if (run_record_) {
    auto text = run_record_();
    Status stored = text ? writer.CreateFileFromString("run.json", *text)
                         : Status(std::unexpected(text.error()));
    if (!stored) {
      log::ErrorExc("Failed to store the record of the run in encrypted archive", stored.error());
      MarkFailed();
    }
  }
  auto json = ToJson();
  if (!json) {
    log::Error("Failed to marshal acquisition info for encrypted archive");
    MarkFailed();
  } else if (auto stored = writer.CreateFileFromString("acquisition.json", *json); !stored) {
    log::ErrorExc("Failed to store acquisition info in encrypted archive", stored.error());
    MarkFailed();
  }
  CloseLog();
  if (log_buffer_ != nullptr && !log_buffer_->text().empty()) {
    if (auto stored = writer.CreateFileFromString("command.log", log_buffer_->text()); !stored) {
      log::ErrorExc("Failed to add command.log to encrypted archive", stored.error());
      MarkFailed();
    }
  }
  if (auto closed = writer.Close(); !closed) {
    log::ErrorExc("Failed to close encrypted archive", closed.error());
    log::Logf(log::ERROR, {.label = log::ERROR},
              "The encrypted archive {} is incomplete: it holds only what was written before the "
              "failure",
              writer.GetOutputPath());
    MarkFailed();
  }
  if (!StoragePath.empty() && created_folder_) {
    std::error_code ec;
    if (std::filesystem::exists(StoragePath, ec)) {
      std::filesystem::remove_all(StoragePath, ec);
      if (ec) {
        log::ErrorExc("Failed to clean up temporary storage directory",
                      Error::FromErrno("remove " + StoragePath, ec.value()));
      }
    }
  }
}

void Acquisition::Complete() {
  StampCompleted();
  if (archive_ != nullptr) CompleteArchive();
  if (!StreamingMode) CloseLog();
}

Status Acquisition::ReplaceRunRecord(std::string_view text) {
  if (StreamingMode || !run_record_stored_) return {};
  const std::string path = support::paths::Join(StoragePath, "run.json");
  if (!support::paths::Lstat(path)) return {};  // secure storage took the folder
  // A new file in its place: the old one is read-only, and may have other names.
  auto written =
      support::WriteFile(path, text, support::Sync::kYes, support::OnFailure::kKeep, 0644);
  if (!written) {
    return std::unexpected(support::Wrap(written.error().error, "failed to write run.json"));
  }
  return MendManifestRow(StoragePath, "run.json");
}

Status StoreSecurely(Acquisition& acquisition) {
  return StoreFolderSecurely({.streaming_mode = acquisition.StreamingMode,
                              .uuid = acquisition.UUID,
                              .storage_path = acquisition.StoragePath,
                              .program_directory = support::paths::ExecutableDirectory(),
                              .close_log = [&acquisition] { acquisition.CloseLog(); },
                              .only = acquisition.OwnFiles()});
}

}  // namespace tarnwick::acquisition
