// The acquisition record: one per run. It names the run (a random UUID),
// owns the acquisition folder and records the phone's facts, and decides
// once, at creation, where results go: its Store streams them into the
// encrypted archive or keeps them as files in the folder. It is the only
// place that knows which.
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
#include <vector>

#include "acquisition/run_files.h"
#include "acquisition/storage_folder.h"
#include "acquisition/store.h"
#include "log/logger.h"
#include "support/base/error.h"
#include "support/base/io.h"

namespace tarnwick::adb {
class Phone;
}

namespace tarnwick::acquisition {

class ArchiveStore;
class FolderStore;

using Time = std::chrono::system_clock::time_point;

class Acquisition {
 public:
  std::string UUID;
  std::string TarnwickVersion;
  std::string StoragePath;
  Time Started{};
  Time Completed{};  // the zero time until Complete
  bool StreamingMode = false;

  // Creates the record and its folder, reads the phone's facts, puts the
  // collector on the phone, and chooses the store of the run: the archive
  // store when key.txt holds a valid key and the archive can be made, else
  // the folder store. `output` is the -output value (may be empty); `phone`
  // must outlive the record. In streaming mode the archive goes into the
  // -output folder (made when missing), with the record's working folder a
  // new one inside it, or beside the program without -output.
  static support::Result<std::unique_ptr<Acquisition>> New(const std::string& output,
                                                           adb::Phone& phone);
  ~Acquisition();

  // Where the run's artefacts go; chosen by New.
  Store& GetStore() { return *store_; }
  // Where the acquisition ends up, for the start line: the archive in
  // streaming mode, else the folder.
  std::string Destination() const;
  const Store& GetStore() const { return *store_; }
  adb::Phone& Phone() { return *phone_; }

  // Writes acquisition.json into the folder (normal mode; nothing in streaming mode).
  support::Status StoreInfo();
  // The description in its JSON form (acquisition.json).
  support::Result<std::string> ToJson() const;
  // The text of run.json, the run's own record, made when it is stored:
  // by Seal in normal mode (before hashes.csv, which lists it), by Complete
  // in streaming mode (right after entries.sha256). Without it there is no
  // run.json.
  using RunRecordText = std::function<support::Result<std::string>()>;
  void SetRunRecord(RunRecordText text) { run_record_ = std::move(text); }
  // Stamps the completion time (the end of the modules and of the phone's
  // part) once; Seal and Complete stamp it when nobody did before.
  void StampCompleted();
  // The finishing steps of the store after the last module, once the
  // completion time is stamped and `on_phone` (the phone's part of
  // finishing, which run.json records) has run: in normal mode run.json,
  // hashes.csv (without the artefacts cut short), acquisition.json, then
  // `before_securing` (the last lines the folder's command.log is to hold)
  // and secure storage; in streaming mode only the announcement, `on_phone`
  // and `before_securing` (the archive is finished by Complete). Logs every
  // failure. Returns false when hashes.csv could not be written: the
  // acquisition cannot be verified, and the run ends with the fatal status.
  bool Seal(const std::function<void()>& on_phone = {},
            const std::function<void()>& before_securing = {});
  // Finishes the run; logs every failure itself and always runs every step.
  // The phone's part (adb::Phone::Finish) is the caller's, before this.
  void Complete();
  // Writes run.json again with `text` in normal mode while the folder is
  // still there, and brings its row in hashes.csv up to date (a status that
  // changed after it was first written). Fails as the write or the mend.
  support::Status ReplaceRunRecord(std::string_view text);

  // The run's own files in a reused folder (normal mode), or null when the
  // run made the folder and all of it is the run's.
  const RunFiles* OwnFiles();

  // What a reused folder holds that is not the run's (OtherFiles), run.json
  // counted as the run's before it is written; nullopt when the run made the
  // folder, and in streaming mode. Meant for run.json's text: from then on
  // only the run's own records change in the folder.
  std::optional<std::vector<OtherFile>> OthersInFolder();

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

  // What the acquisition holds so far (Store::Stored).
  StoredTotals Stored() const { return store_->Stored(); }

  // A record without phone, folder or store, for tests that fill in its fields.
  Acquisition();
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

 private:
  support::Status MakeFolder();
  support::Status ChooseStore(const std::string& output);
  void CompleteArchive();
  adb::Phone* phone_ = nullptr;
  std::unique_ptr<Store> store_;
  ArchiveStore* archive_ = nullptr;      // the store, in streaming mode
  FolderStore* folder_store_ = nullptr;  // the store, in normal mode
  RunFiles own_files_;
  bool created_folder_ = false;
  bool manifest_mend_failed_ = false;
  bool failed_ = false;
  log::CloseFunc close_log_;
  RunRecordText run_record_;
  bool run_record_stored_ = false;
  std::unique_ptr<support::StringWriter> log_buffer_;
};

// Zips and encrypts the finished folder when key.txt is present (normal mode).
support::Status StoreSecurely(Acquisition& acquisition);

}  // namespace tarnwick::acquisition
