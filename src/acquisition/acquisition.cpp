#include "acquisition/acquisition.h"

#include "acquisition/archive_store.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/folder_store.h"
#include "acquisition/storage_folder.h"
#include "adb/phone.h"
#include "support/base/strings.h"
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
    return std::unexpected(support::Wrap(st.error(), "failed to generate a random UUID"));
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
  // Set before ChooseStore, which hands the phone to whichever store it makes.
  acq->phone_ = &phone;

  // The folder comes first, so an output path that cannot be used ends the run before the phone is
  // asked for anything.
  if (auto made = acq->MakeFolder(); !made) return std::unexpected(made.error());
  if (auto facts = phone.ReadFacts(); !facts) return std::unexpected(facts.error());
  phone.InstallCollector();
  if (auto chosen = acq->ChooseStore(output); !chosen) return std::unexpected(chosen.error());
  return acq;
}

Status Acquisition::MakeFolder() {
  auto found = support::paths::Stat(StoragePath);
  if (!found) {
    // Only a missing path leads to a new folder. Any other error, such as a denied permission,
    // says nothing about whether something is there, so it is returned.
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
  // created_folder_ stays false for a folder that was already there. OwnFiles relies on that to
  // tell the run's files from the others, and CompleteArchive to leave the folder in place.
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
    store_ = std::make_unique<FolderStore>(
        StoragePath, *phone_,
        FolderRun{.uuid = UUID,
                  .made_folder = created_folder_,
                  .program_directory = support::paths::ExecutableDirectory()});
    return store_->CaptureLog();
  }
  log::Info("Using encrypted streaming mode - data will be written directly to encrypted archive");
  StreamingMode = true;
  store_ = std::make_unique<ArchiveStore>(std::move(*writer), *phone_, StoragePath);
  if (auto captured = store_->CaptureLog(); !captured) return captured;
  phone_->DetectShellProtocol();
  return {};
}

std::string Acquisition::Destination() const {
  return store_->Destination();
}

Result<std::string> Acquisition::ToJson() const {
  support::json::Writer w(1);
  w.BeginObject();
  w.Field("uuid", UUID);
  w.Field("tarnwick_version", TarnwickVersion);
  w.Field("storage_path", StoragePath);
  w.Field("started", support::json::Time::FromSystemClock(Started));
  // A default time point is the clock's epoch, 1970-01-01, and would read as a real completion
  // date if converted. The JSON writer's own zero time is used instead.
  if (Completed == Time{}) {
    w.Field("completed", support::json::Time{});
  } else {
    w.Field("completed", support::json::Time::FromSystemClock(Completed));
  }
  // Takes the place of the phone's texts in a record that has no phone.
  static const std::string kUnknown;
  w.Field("collector", phone_ != nullptr ? phone_->Collector() : nullptr);
  w.Field("tmp_dir", phone_ != nullptr ? phone_->TmpDir() : kUnknown);
  w.Field("sdcard", phone_ != nullptr ? phone_->SdCard() : kUnknown);
  w.Field("cpu", phone_ != nullptr ? phone_->Cpu() : kUnknown);
  w.Field("streaming_mode", StreamingMode);
  w.EndObject();
  return w.Finish();
}

void Acquisition::BeginEnding() {
  if (Completed == Time{}) Completed = std::chrono::system_clock::now();
  store_->BeginSeal();
}

int Acquisition::Seal(Ending ending) {
  if (Completed == Time{}) Completed = std::chrono::system_clock::now();
  ending.failed = ending.failed || failed_;
  ending.description = ToJson();
  return store_->Seal(ending);
}

}  // namespace tarnwick::acquisition
