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

  // Whether New created the folder (only then may Complete remove it).
  bool created_folder() const { return created_folder_; }
  // Ends the log capture New started; a second call does nothing.
  void CloseLog();

  Acquisition();
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

 private:
  bool created_folder_ = false;
  log::CloseFunc close_log_;
  std::unique_ptr<support::StringWriter> log_buffer_;
};

// Zips and encrypts the finished folder when key.txt is present (normal mode).
support::Status StoreSecurely(Acquisition& acquisition);

}  // namespace tarnwick::acquisition
