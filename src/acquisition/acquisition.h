// The acquisition record: one per run. It names the run (a random UUID),
// owns the acquisition folder, records three facts about the phone, holds
// the uploaded collector, and decides once, at creation, whether results are
// streamed into the encrypted archive or stored as files in the folder.
//
// acquisition.json, the record's own description, is one JSON object with the
// keys uuid, tarnwick_version, storage_path, started, completed, collector,
// tmp_dir, sdcard, cpu and streaming_mode in that order, indented by one space
// per level, times in RFC 3339 UTC, and no final line break.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "log/logger.h"
#include "support/base/error.h"
#include "support/base/io.h"

namespace tarnwick::adb {
class Collector;
}

namespace tarnwick::acquisition {

class EncryptedZipWriter;
class StreamingPuller;

using Time = std::chrono::system_clock::time_point;

class Acquisition {
 public:
  std::string UUID;
  std::string TarnwickVersion;
  std::string StoragePath;
  Time Started{};
  Time Completed{};                           // the zero time until Complete
  std::unique_ptr<adb::Collector> Collector;  // absent when the upload failed
  std::string TmpDir;
  std::string SdCard;
  std::string Cpu;
  std::unique_ptr<EncryptedZipWriter> EncryptedWriter;
  bool StreamingMode = false;
  std::unique_ptr<acquisition::StreamingPuller> StreamingPuller;  // streaming mode only

  // Creates the record, the folder, the collector upload and the storage
  // machinery of the chosen mode. `output` is the -output value (may be empty).
  static support::Result<std::unique_ptr<Acquisition>> New(const std::string& output);
  ~Acquisition();

  support::Status GetSystemInformation();
  // Writes acquisition.json into the folder (normal mode; nothing in streaming mode).
  support::Status StoreInfo();
  // The description in its JSON form (acquisition.json).
  support::Result<std::string> ToJson() const;
  // Finishes the run; logs every failure itself and always runs every step.
  void Complete();

  // The streaming transfers (streaming mode only; see streaming.cpp).
  //
  // StreamAPKToZip copies the phone file `remote_path` into the archive entry
  // `zip_path`. Without `process` the file streams straight into its entry,
  // whatever its size; with it, the file is first held whole in a capped
  // buffer, `process` reads it, and only then is the entry written. Fails with
  // validateStreamingMode's error, "remote path cannot be empty", "zip path
  // cannot be empty", "failed to pull APK <quoted>: <cause>", "failed to
  // process APK <quoted>: <cause>" or "failed to add APK <quoted> to
  // encrypted zip: <cause>".
  using ProcessAPK = std::function<support::Status(support::Reader&)>;
  support::Status StreamAPKToZip(const std::string& remote_path, const std::string& zip_path,
                                 const ProcessAPK& process = nullptr);
  // StreamBackupToZip streams the phone's backup for `argument` into the new
  // entry `zip_path`. Fails with validateStreamingMode's error, "backup
  // argument cannot be empty", "zip path cannot be empty", "failed to create
  // zip entry for backup: <cause>" or "failed to stream backup <quoted> to
  // zip: <cause>".
  // The entry is started by the stream's first bytes: a stream that fails
  // before any arrived leaves no entry; one that fails later leaves the entry
  // with what arrived, named in a WARNING line as incomplete.
  support::Status StreamBackupToZip(const std::string& argument, const std::string& zip_path);
  // StreamBugreportToZip has the phone write a bugreport and streams it into
  // the new entry `zip_path`. Fails with validateStreamingMode's error, "zip
  // path cannot be empty", "failed to create zip entry for bugreport: <cause>"
  // or "failed to stream bugreport to zip: <cause>". The entry is started
  // once the phone has made its report, so a failed bugreportz leaves none;
  // a copy that fails then leaves it with what arrived, named in a WARNING
  // line as incomplete.
  support::Status StreamBugreportToZip(const std::string& zip_path);
  // StreamFileToZip copies the phone file `remote_path` into the archive
  // entry `zip_path`, started by the file's first bytes (an empty file gets
  // its empty entry once the copy succeeded): a file the phone refuses or
  // does not have leaves no entry, as a failed pull leaves no file in
  // normal mode. A copy that breaks off later keeps what arrived, named in a
  // WARNING line as incomplete. `create_error` is set when the entry could
  // not be made (an unsafe name is refused before the phone is asked);
  // `copied` is the outcome of the copy. Requires streaming mode.
  struct StreamedFile {
    std::optional<support::Error> create_error;
    support::Status copied;
  };
  StreamedFile StreamFileToZip(const std::string& remote_path, const std::string& zip_path);
  // Fails with "streaming mode not enabled", "encrypted writer not
  // initialized" or "streaming puller not initialized".
  support::Status validateStreamingMode() const;

  // Whether New created the folder (only then may Complete remove it).
  bool created_folder() const { return created_folder_; }
  // Ends the log capture New started; a second call does nothing. In normal
  // mode it then brings the row of command.log in hashes.csv (when there is
  // one) up to the closed log's content and makes the log read-only.
  void CloseLog();
  // Whether that last update of hashes.csv failed (it was logged at ERROR).
  bool ManifestMendFailed() const { return manifest_mend_failed_; }

  // A step that failed without ending the run (a module, a finishing step,
  // a part of Complete) marks the run here after logging the failure; the
  // driver then ends with the exit status of an incomplete run.
  void MarkFailed() { failed_ = true; }
  bool Failed() const { return failed_; }

  // What the acquisition holds so far: archive entries and their content
  // bytes in streaming mode; otherwise the regular files under the folder and
  // their sizes, command.log at its top left out (it grows with every line).
  struct StoredTotals {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
  };
  StoredTotals Stored() const;

  Acquisition();
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

 private:
  bool created_folder_ = false;
  bool manifest_mend_failed_ = false;
  bool failed_ = false;
  log::CloseFunc close_log_;
  std::unique_ptr<support::StringWriter> log_buffer_;
};

// Zips and encrypts the finished folder when key.txt is present (normal mode).
support::Status StoreSecurely(Acquisition& acquisition);

}  // namespace tarnwick::acquisition
