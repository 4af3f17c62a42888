// The Acquisition's streaming transfers: APK files, the backup and the
// bugreport, from the phone straight into entries of the encrypted archive.
#include <optional>
#include <string>

#include "acquisition/acquisition.h"
#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/streaming_puller.h"
#include "adb/adb.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/console/progress.h"

namespace tarnwick::acquisition {

using support::Quote;
using support::Status;
using support::Wrapf;

namespace {

constexpr std::string_view kBackupWaiting = "waiting for the phone's user to confirm the backup";
constexpr std::string_view kBugreportWaiting = "the phone is writing the report";

// The archive entry of a phone stream, started by the first bytes that
// arrive (or by Start): a phone that fails before it sends anything (gone,
// refusing, a failed bugreportz) leaves no empty entry, which would read as
// an artefact that was collected and happened to be empty.
class StreamEntry final : public support::Writer {
 public:
  StreamEntry(EncryptedZipWriter& writer, std::string_view name) : writer_(writer), name_(name) {}

  Status Write(std::string_view data) override {
    if (data.empty()) return {};
    if (auto started = Start(); !started) return started;
    Status written = sink_->Write(data);
    if (!written) sink_failed_ = true;
    return written;
  }

  // Starts the entry when no bytes came; a stream that succeeded empty is
  // stored as the empty entry it is.
  Status Start() {
    if (sink_ != nullptr) return {};
    if (create_error_) return std::unexpected(*create_error_);
    auto entry = writer_.CreateFile(name_);
    if (!entry) {
      create_error_ = entry.error();
      return std::unexpected(entry.error());
    }
    sink_ = *entry;
    return {};
  }

  // Why the entry could not be started, if that is what ended the stream.
  const std::optional<support::Error>& create_error() const { return create_error_; }

  // After a failed stream: names the entry, when it was started, as
  // incomplete. An archive that refused the bytes, and an interrupted run,
  // name the entry themselves.
  void ReportCut() const {
    if (sink_ == nullptr || sink_failed_ || adb::Client().Interrupted()) return;
    log::Warningf("{} was being written when its copy failed and is incomplete", Quote(name_));
  }

 private:
  EncryptedZipWriter& writer_;
  std::string name_;
  support::Writer* sink_ = nullptr;
  bool sink_failed_ = false;
  std::optional<support::Error> create_error_;
};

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
  StreamEntry entry(*EncryptedWriter, zip_path);
  Status streamed = [&] {
    support::console::TransferProgress progress("Backup", entry, std::string(kBackupWaiting));
    return StreamingPuller->BackupToWriter(argument, &progress);
  }();
  if (streamed) streamed = entry.Start();
  if (const auto& refused = entry.create_error()) {
    return std::unexpected(Wrapf(*refused, "failed to create zip entry for backup: {}", *refused));
  }
  if (!streamed) {
    entry.ReportCut();
    return std::unexpected(Wrapf(streamed.error(), "failed to stream backup {} to zip: {}",
                                 Quote(argument), streamed.error()));
  }
  return {};
}

Status Acquisition::StreamBugreportToZip(const std::string& zip_path) {
  if (auto valid = validateStreamingMode(); !valid) return valid;
  if (zip_path.empty()) return support::Fail("zip path cannot be empty");
  StreamEntry entry(*EncryptedWriter, zip_path);
  support::console::TransferProgress progress("Bugreport", entry, std::string(kBugreportWaiting));
  auto path = StreamingPuller->generateBugreport();
  if (!path) {
    return std::unexpected(
        Wrapf(path.error(), "failed to stream bugreport to zip: {}", path.error()));
  }
  // The phone has made its report: from here on the entry stands for it,
  // also when the copy is cut before the first byte (it is then named as
  // incomplete).
  if (auto started = entry.Start(); !started) {
    StreamingPuller->cleanupDeviceFile(*path);
    return std::unexpected(
        Wrapf(started.error(), "failed to create zip entry for bugreport: {}", started.error()));
  }
  Status streamed = StreamingPuller->BugreportFileToWriter(*path, &progress);
  progress.Finish();
  if (!streamed) {
    entry.ReportCut();
    return std::unexpected(
        Wrapf(streamed.error(), "failed to stream bugreport to zip: {}", streamed.error()));
  }
  return {};
}

Acquisition::StreamedFile Acquisition::StreamFileToZip(const std::string& remote_path,
                                                       const std::string& zip_path) {
  if (auto valid = validateStreamingMode(); !valid) return {std::nullopt, valid};
  if (auto named = validateZipEntryName(zip_path); !named) return {named.error(), named};
  StreamEntry entry(*EncryptedWriter, zip_path);
  Status copied = StreamingPuller->PullToWriter(remote_path, &entry);
  if (copied) copied = entry.Start();
  if (const auto& refused = entry.create_error()) return {*refused, copied};
  if (!copied) entry.ReportCut();
  return {std::nullopt, copied};
}

}  // namespace tarnwick::acquisition
