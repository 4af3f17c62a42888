// The folder store (normal mode): every artefact is a file below the
// acquisition folder, written whole and flushed to stable storage before it
// counts as stored. A reused folder may hold links, FIFOs or devices planted
// at the names the run writes: none is followed or written through.
#pragma once

#include <string>

#include "acquisition/run_files.h"
#include "acquisition/store.h"

namespace tarnwick::adb {
class Phone;
}

namespace tarnwick::acquisition {

class FolderStore final : public Store {
 public:
  // A store writing below `folder`, copying from `phone` (which must outlive it).
  FolderStore(std::string folder, const adb::Phone& phone);

  support::Status MakePlace(std::string_view folder) override;
  support::Status Save(std::string_view name, std::string_view text) override;
  support::Result<std::unique_ptr<IncomingArtefact>> Open(std::string_view name) override;
  PhoneCopy CopyPhoneFile(const std::string& remote, std::string_view name,
                          CopyProgress progress = CopyProgress::kQuiet,
                          const adb::ReadLimits& limits = {},
                          std::string_view phone_sha256 = {}) override;
  support::Result<TakenFile> TakePhoneMadeFile(const PhoneMadeFile& file) override;
  support::Result<bool> Holds(std::string_view name) const override;
  bool CanRemove() const override { return true; }
  support::Status Remove(std::string_view name) override;
  StoredTotals Stored() const override;
  std::string_view CopyVerb() const override { return "pull"; }
  std::string OpenArtefact() const override { return ""; }

  const std::string& Folder() const { return folder_; }
  // The files this store wrote and the folders it made, and nothing that was
  // in the folder before.
  const RunFiles& Written() const { return written_; }

 private:
  std::string folder_;
  const adb::Phone& phone_;
  RunFiles written_;
};

// Writes `text` as the whole content of `path` (created 0666 or truncated),
// then flushes it to stable storage. A symbolic link, FIFO or device at
// `path` is refused, not written through. Fails with "failed to create file
// %q: %v", "failed to write content to file %q: %v" or "failed to sync file
// %q: %v"; a file that could not be written whole is removed.
support::Status saveStringToFile(const std::string& path, std::string_view text);

// MakeFolders creates the folders of `relative_folder` below `base` (which is
// created too when missing), one level at a time, never through a link, and
// adds the levels below `base` that it made to `made` (when given).
// Fails with the error of the level that could not be made.
support::Status MakeFolders(const std::string& base, std::string_view relative_folder,
                            RunFiles* made = nullptr);

}  // namespace tarnwick::acquisition
