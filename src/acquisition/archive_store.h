// The archive store (streaming mode): every artefact is an entry of the
// encrypted archive, written as it arrives; nothing collected touches the
// disk in the clear. Phone files stream from an adb child straight into
// their entries (adb::StreamingPuller); an entry is started by its first
// bytes, so a copy that fails before any arrived leaves no entry.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/ending.h"
#include "acquisition/store.h"
#include "log/logger.h"
#include "support/base/io.h"

namespace tarnwick::adb {
class Phone;
}

namespace tarnwick::acquisition {

// The store's name check, CheckArtefactName, and the zip's own stricter
// rule (validateZipEntryName: no backslash, NUL or drive prefix either),
// with the same texts.
support::Status CheckEntryName(std::string_view name);

class ArchiveStore final : public RunStore {
 public:
  // A store writing into `writer`, copying from `phone` (which must outlive
  // it). `working_folder`, when given, is the folder the run made for itself,
  // removed at the end.
  ArchiveStore(std::unique_ptr<EncryptedZipWriter> writer, const adb::Phone& phone,
               std::string working_folder = {});

  // An archive has no folders: the name is checked, and nothing made.
  support::Status MakePlace(std::string_view folder) override { return CheckEntryName(folder); }
  support::Status Save(std::string_view name, std::string_view text) override;
  support::Result<std::unique_ptr<IncomingArtefact>> Open(std::string_view name) override;
  PhoneCopy CopyPhoneFile(const std::string& remote, std::string_view name,
                          CopyProgress progress = CopyProgress::kQuiet,
                          const adb::ReadLimits& limits = {},
                          std::string_view phone_sha256 = {}) override;
  support::Result<TakenFile> TakePhoneMadeFile(const PhoneMadeFile& file) override;
  support::Result<bool> Holds(std::string_view name) const override;
  bool CanRemove() const override { return false; }
  support::Status Remove(std::string_view name) override;
  StoredTotals Stored() const override;
  std::string CutOpenArtefact(std::string why) override;
  std::vector<CutArtefact> Cuts() const override;

  // The log is held in memory and becomes the entry command.log.
  support::Status CaptureLog() override;
  std::string Destination() const override { return writer_->GetOutputPath(); }
  void BeginSeal() override;
  // In this order: entries.sha256 (every whole entry so far),
  // acquisition.json, the verdict lines, command.log, then run.json, written
  // last with the status that all of them left; then the archive is closed.
  // Only the close can fail after run.json: the archive is then incomplete,
  // and an ERROR says so.
  int Seal(const Ending& ending) override;

  // The archive itself.
  EncryptedZipWriter& Writer() { return *writer_; }

 protected:
  void OnCut(std::string_view name) override { writer_->LeaveOutOfDigests(name); }

 private:
  std::unique_ptr<EncryptedZipWriter> writer_;
  const adb::Phone& phone_;
  std::string working_folder_;
  support::StringWriter log_;
  log::CloseFunc close_log_;
  // Names this run gave entries, also those whose copy failed after they started.
  std::set<std::string, std::less<>> names_;
};

}  // namespace tarnwick::acquisition
