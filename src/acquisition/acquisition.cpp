#include "acquisition/acquisition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/hash_manifest.h"
#include "acquisition/phone_folders.h"
#include "acquisition/secure_storage.h"
#include "acquisition/storage_folder.h"
#include "acquisition/streaming_puller.h"
#include "adb/adb.h"
#include "adb/collector.h"
#include "adb/platform_tools.h"
#include "support/base/fd.h"
#include "support/base/strings.h"
#include "support/json/json.h"
#include "support/paths/no_follow.h"
#include "support/paths/paths.h"
#include "version.h"

namespace tarnwick::acquisition {

using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr int64_t kStreamingBufferBytes = 104857600;  // 100 MiB

// A random version 4 UUID in its 36-character lower-case text form. Without
// a working random source the run cannot be named, and cannot go on.
Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return std::unexpected(support::Errorf("failed to generate a random UUID: {}",
                                           reason != nullptr ? reason : "no random source"));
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

Result<std::unique_ptr<Acquisition>> Acquisition::New(const std::string& output) {
  auto acq = std::make_unique<Acquisition>();
  auto uuid = NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  acq->UUID = *uuid;
  acq->Started = std::chrono::system_clock::now();
  acq->TarnwickVersion = kVersion;
  acq->StoragePath = output.empty() ? acq->UUID : output;

  struct stat st {};
  if (::stat(acq->StoragePath.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(Error::FromErrno("stat " + acq->StoragePath, errno));
    }
    if (::mkdir(acq->StoragePath.c_str(), 0755) != 0) {
      Error cause = Error::FromErrno("mkdir " + acq->StoragePath, errno);
      return std::unexpected(
          support::Wrapf(cause, "failed to create acquisition folder: {}", cause));
    }
    acq->created_folder_ = true;
  } else if (!S_ISDIR(st.st_mode)) {
    return support::Fail("path exist and is not a folder");
  } else if (auto reusable =
                 CheckReusedFolder(acq->StoragePath, support::paths::ExecutableDirectory());
             !reusable) {
    return std::unexpected(reusable.error());
  }

  if (auto info = acq->GetSystemInformation(); !info) return std::unexpected(info.error());

  auto collector = adb::GetCollector(adb::Client(), acq->TmpDir, acq->Cpu);
  if (!collector) {
    log::Debugf("failed to upload collector: {}", collector.error());
  } else {
    acq->Collector = std::make_unique<adb::Collector>(std::move(*collector));
  }

  auto writer = NewEncryptedZipWriter(acq->UUID);
  if (!writer) {
    log::Debug("Encrypted streaming not available, using normal mode");
    acq->StreamingMode = false;
    auto close =
        log::Get().EnableFileLog(log::DEBUG, support::paths::Join(acq->StoragePath, "command.log"));
    if (!close) {
      return std::unexpected(
          support::Wrapf(close.error(), "failed to enable file logging: {}", close.error()));
    }
    acq->close_log_ = std::move(*close);
  } else {
    log::Info(
        "Using encrypted streaming mode - data will be written directly to encrypted archive");
    acq->StreamingMode = true;
    acq->EncryptedWriter = std::move(*writer);
    acq->log_buffer_ = std::make_unique<support::StringWriter>();
    auto close = log::Get().EnableWriterLog(log::DEBUG, acq->log_buffer_.get());
    if (!close) {
      return std::unexpected(
          support::Wrapf(close.error(), "failed to enable writer logging: {}", close.error()));
    }
    acq->close_log_ = std::move(*close);
    acq->StreamingPuller = std::make_unique<acquisition::StreamingPuller>(
        adb::Client().ExePath, adb::Client().Serial, kStreamingBufferBytes);
    acq->StreamingPuller->DetectShellProtocol();
  }
  return acq;
}

Status Acquisition::GetSystemInformation() {
  adb::CommandOutput abi = adb::Client().Shell({"getprop ro.product.cpu.abi"});
  if (!abi.ok()) return std::unexpected(abi.status.error());
  Cpu = std::string(support::TrimSpace(abi.text));
  log::Debugf("CPU architecture: {}", Cpu);

  adb::CommandOutput env = adb::Client().Shell({"env"});
  if (!env.ok()) {
    return std::unexpected(support::Wrapf(env.status.error(), "failed to run `adb shell env`: {}",
                                          env.status.error()));
  }
  PhoneFolders folders = ParsePhoneFolders(env.text);
  TmpDir = std::move(folders.TmpDir);
  SdCard = std::move(folders.SdCard);
  log::Debugf("Found temp folder at {}", TmpDir);
  log::Debugf("Found sdcard at {}", SdCard);
  return {};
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
  w.Field("collector", Collector.get());
  w.Field("tmp_dir", TmpDir);
  w.Field("sdcard", SdCard);
  w.Field("cpu", Cpu);
  w.Field("streaming_mode", StreamingMode);
  w.EndObject();
  return w.Finish();
}

Status Acquisition::StoreInfo() {
  if (StreamingMode) return {};
  log::Info("Saving details about acquisition and device...");
  auto json = ToJson();
  if (!json) {
    return std::unexpected(support::Wrapf(
        json.error(), "failed to json marshal the acquisition details: {}", json.error()));
  }
  std::string path = support::paths::Join(StoragePath, "acquisition.json");
  auto fd = support::paths::CreateFileNoFollow(path, 0644);
  Status written;
  if (!fd) {
    written = std::unexpected(fd.error());
  } else {
    written = support::WriteAll(*fd, *json, path);
    // A file system may report a full disk only when the data is flushed.
    if (written && ::fsync(*fd) != 0)
      written = std::unexpected(Error::FromErrno("sync " + path, errno));
    if (::close(*fd) != 0 && written)
      written = std::unexpected(Error::FromErrno("close " + path, errno));
  }
  if (!written) {
    return std::unexpected(support::Wrapf(
        written.error(), "failed to write acquisition details to file: {}", written.error()));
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

void Acquisition::Complete() {
  Completed = std::chrono::system_clock::now();
  if (StreamingMode && EncryptedWriter != nullptr) {
    // Digests of every entry so far, the counterpart of a folder's hashes.csv.
    if (auto digests = EncryptedWriter->AddEntryDigests("entries.sha256"); !digests) {
      log::ErrorExc("Failed to store entry digests in encrypted archive", digests.error());
      MarkFailed();
    }
    auto json = ToJson();
    if (!json) {
      log::Error("Failed to marshal acquisition info for encrypted archive");
      MarkFailed();
    } else if (auto stored = EncryptedWriter->CreateFileFromString("acquisition.json", *json);
               !stored) {
      log::ErrorExc("Failed to store acquisition info in encrypted archive", stored.error());
      MarkFailed();
    }
    CloseLog();
    if (log_buffer_ != nullptr && !log_buffer_->text().empty()) {
      if (auto stored = EncryptedWriter->CreateFileFromString("command.log", log_buffer_->text());
          !stored) {
        log::ErrorExc("Failed to add command.log to encrypted archive", stored.error());
        MarkFailed();
      }
    }
    if (auto closed = EncryptedWriter->Close(); !closed) {
      log::ErrorExc("Failed to close encrypted archive", closed.error());
      log::Errorf(
          "ERROR: The encrypted archive {} is incomplete: it holds only what was written "
          "before the failure",
          EncryptedWriter->GetOutputPath());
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
  if (Collector != nullptr) (void)Collector->Clean();
  (void)adb::Client().KillServer();
  (void)adb::CleanAssets();
  if (!StreamingMode) CloseLog();
}

Status StoreSecurely(Acquisition& acquisition) {
  return StoreFolderSecurely({.streaming_mode = acquisition.StreamingMode,
                              .uuid = acquisition.UUID,
                              .storage_path = acquisition.StoragePath,
                              .program_directory = support::paths::ExecutableDirectory(),
                              .close_log = [&acquisition] { acquisition.CloseLog(); }});
}

}  // namespace tarnwick::acquisition
