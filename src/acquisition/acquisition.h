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
#include <memory>
#include <string>

#include "acquisition/ending.h"
#include "acquisition/store.h"
#include "support/base/error.h"

namespace tarnwick::adb {
class Phone;
}

namespace tarnwick::acquisition {

using Time = std::chrono::system_clock::time_point;

class Acquisition {
 public:
  std::string UUID;
  std::string TarnwickVersion;
  std::string StoragePath;
  Time Started{};
  Time Completed{};  // the zero time until BeginEnding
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
  const Store& GetStore() const { return *store_; }
  // Where the acquisition ends up, for the start line: the archive in
  // streaming mode, else the folder.
  std::string Destination() const;
  adb::Phone& Phone() { return *phone_; }

  // The description in its JSON form (acquisition.json).
  support::Result<std::string> ToJson() const;

  // The end of the run, in two calls after the last module. BeginEnding
  // stamps the completion time and has the store say that the run is being
  // finished; the phone's part of finishing (which run.json records) comes
  // next, then Seal, once: the store writes its finishing records in their
  // order (see RunStore::Seal, and ARCHITECTURE.md for the drawing), closes
  // the log and itself, and returns the exit status the run ends with, which
  // run.json states. Logs every failure.
  void BeginEnding();
  int Seal(Ending ending);

  // A step that failed without ending the run (a module, a step of the
  // phone's part) marks the run here after logging the failure; the run
  // then ends with the exit status of an incomplete run.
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
  adb::Phone* phone_ = nullptr;
  std::unique_ptr<RunStore> store_;
  bool created_folder_ = false;
  bool failed_ = false;
};

}  // namespace tarnwick::acquisition
