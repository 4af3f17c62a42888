// The Acquisition's streaming transfers: APK files, the backup and the
// bugreport, from the phone straight into entries of the encrypted archive.
#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/streaming_puller.h"
#include "support/base/quote.h"
#include "support/console/progress.h"

namespace tarnwick::acquisition {

using support::Quote;
using support::Status;
using support::Wrapf;

namespace {
constexpr std::string_view kBackupWaiting = "waiting for the phone's user to confirm the backup";
constexpr std::string_view kBugreportWaiting = "the phone is writing the report";
}  // namespace

Status Acquisition::validateStreamingMode() const {
  if (!StreamingMode) return support::Fail("streaming mode not enabled");
  if (EncryptedWriter == nullptr) return support::Fail("encrypted writer not initialized");
  if (StreamingPuller == nullptr) return support::Fail("streaming puller not initialized");
  return {};
}

Status Acquisition::StreamAPKToZip(const std::string& remote_path, const std::string& zip_path,
                                   const ProcessAPK& process) {
  if (auto valid = validateStreamingMode(); !valid) return valid;
  if (remote_path.empty()) return support::Fail("remote path cannot be empty");
  if (zip_path.empty()) return support::Fail("zip path cannot be empty");

  if (!process) {
    // Nothing needs the whole file first, so it goes straight into its entry:
    // no buffer, and no cap (APK files of several hundred MB are common).
    auto entry = EncryptedWriter->CreateFile(zip_path);
    if (!entry) {
      return std::unexpected(Wrapf(entry.error(), "failed to add APK {} to encrypted zip: {}",
                                   Quote(remote_path), entry.error()));
    }
    support::console::TransferProgress progress(zip_path, **entry);
    if (auto pulled = StreamingPuller->PullToWriter(remote_path, &progress); !pulled) {
      return std::unexpected(
          Wrapf(pulled.error(), "failed to pull APK {}: {}", Quote(remote_path), pulled.error()));
    }
    return {};
  }

  auto buffer = StreamingPuller->PullToBuffer(remote_path);
  if (!buffer) {
    return std::unexpected(
        Wrapf(buffer.error(), "failed to pull APK {}: {}", Quote(remote_path), buffer.error()));
  }
  if (auto processed = process(*buffer->Reader()); !processed) {
    return std::unexpected(Wrapf(processed.error(), "failed to process APK {}: {}",
                                 Quote(remote_path), processed.error()));
  }
  auto reader = buffer->Reader();
  if (auto added = EncryptedWriter->CreateFileFromReader(zip_path, reader.get()); !added) {
    return std::unexpected(Wrapf(added.error(), "failed to add APK {} to encrypted zip: {}",
                                 Quote(remote_path), added.error()));
  }
  return {};
}

Status Acquisition::StreamBackupToZip(const std::string& argument, const std::string& zip_path) {
  if (auto valid = validateStreamingMode(); !valid) return valid;
  if (argument.empty()) return support::Fail("backup argument cannot be empty");
  if (zip_path.empty()) return support::Fail("zip path cannot be empty");
  auto entry = EncryptedWriter->CreateFile(zip_path);
  if (!entry) {
    return std::unexpected(
        Wrapf(entry.error(), "failed to create zip entry for backup: {}", entry.error()));
  }
  support::console::TransferProgress progress("Backup", **entry, std::string(kBackupWaiting));
  if (auto streamed = StreamingPuller->BackupToWriter(argument, &progress); !streamed) {
    return std::unexpected(Wrapf(streamed.error(), "failed to stream backup {} to zip: {}",
                                 Quote(argument), streamed.error()));
  }
  return {};
}

Status Acquisition::StreamBugreportToZip(const std::string& zip_path) {
  if (auto valid = validateStreamingMode(); !valid) return valid;
  if (zip_path.empty()) return support::Fail("zip path cannot be empty");
  auto entry = EncryptedWriter->CreateFile(zip_path);
  if (!entry) {
    return std::unexpected(
        Wrapf(entry.error(), "failed to create zip entry for bugreport: {}", entry.error()));
  }
  support::console::TransferProgress progress("Bugreport", **entry, std::string(kBugreportWaiting));
  if (auto streamed = StreamingPuller->BugreportToWriter(&progress); !streamed) {
    return std::unexpected(
        Wrapf(streamed.error(), "failed to stream bugreport to zip: {}", streamed.error()));
  }
  return {};
}

}  // namespace tarnwick::acquisition
