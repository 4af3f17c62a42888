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
#include "acquisition/store.h"

namespace tarnwick::adb {
class Phone;
}

namespace tarnwick::acquisition {

class ArchiveStore final : public Store {
 public:
  // A store writing into `writer`, copying from `phone` (which must outlive it).
  ArchiveStore(std::unique_ptr<EncryptedZipWriter> writer, const adb::Phone& phone);

  support::Status MakePlace(std::string_view /*folder*/) override { return {}; }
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
  std::string_view CopyVerb() const override { return "stream"; }
  std::string OpenArtefact() const override;
  void NoteOpenArtefactCut(std::string why) override;
  std::vector<CutArtefact> Cuts() const override;

  // The archive itself, for the acquisition's own finishing entries.
  EncryptedZipWriter& Writer() { return *writer_; }

 protected:
  void OnCut(std::string_view name) override { writer_->LeaveOutOfDigests(name); }

 private:
  std::unique_ptr<EncryptedZipWriter> writer_;
  const adb::Phone& phone_;
  // Names this run gave entries, also those whose copy failed after they started.
  std::set<std::string, std::less<>> names_;
};

}  // namespace tarnwick::acquisition
