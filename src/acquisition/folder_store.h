// The folder store (normal mode): every artefact is a file below the
// acquisition folder, written whole and flushed to stable storage before it
// counts as stored. A reused folder may hold links, FIFOs or devices planted
// at the names the run writes: none is followed or written through.
#pragma once

#include <optional>
#include <string>

#include "acquisition/ending.h"
#include "acquisition/run_files.h"
#include "acquisition/store.h"
#include "log/logger.h"

namespace tarnwick::adb {
class Phone;
}

namespace tarnwick::acquisition {

// The run a folder store belongs to, for its end.
struct FolderRun {
  std::string uuid;  // names the secured archive
  // Whether the run made the folder; a reused one keeps what it held.
  bool made_folder = true;
  // Holds key.txt and receives the secured archive.
  std::string program_directory;
};

class FolderStore final : public RunStore {
 public:
  // A store writing below `folder`, copying from `phone` (which must outlive it).
  FolderStore(std::string folder, const adb::Phone& phone, FolderRun run = {});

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

  // The log goes to command.log at the top of the folder.
  support::Status CaptureLog() override;
  std::string Destination() const override { return folder_; }
  // In this order: run.json (with the status as known then), hashes.csv
  // (every file the run wrote but the cut ones, run.json included),
  // acquisition.json, the verdict lines, command.log closed and its row
  // brought up to date; run.json rewritten in place and its row mended when
  // a step after it changed the status; then, with key.txt, secure storage,
  // and run.json rewritten again in a folder it left behind.
  int Seal(const Ending& ending) override;

  const std::string& Folder() const { return folder_; }
  // The files this store wrote and the folders it made, and nothing that was
  // in the folder before.
  const RunFiles& Written() const { return written_; }

 private:
  // The run's own files in a reused folder, or null when the run made it.
  const RunFiles* OwnFiles();
  // Ends the log capture; a lost line fails the run, a row of command.log
  // that cannot be mended makes the manifest fail.
  void CloseLog();
  // Writes run.json for the status known now, or rewrites it in place when
  // that status changed since; false when it could not be stored.
  bool Record(const Ending& ending);
  int StatusNow(const Ending& ending) const;

  std::string folder_;
  const adb::Phone& phone_;
  FolderRun run_;
  RunFiles written_;
  RunFiles own_files_;
  log::CloseFunc close_log_;
  // The ending's facts as run.json holds them, once it is written.
  std::optional<RunEnd> recorded_;
  bool record_failed_ = false;
  bool fatal_ = false;  // hashes.csv could not be written or mended
  bool failed_ = false;
};

// Writes `text` as the whole content of `path` (created 0666 or truncated),
// then flushes it to stable storage. A symbolic link, FIFO or device at
// `path` is refused, not written through. Fails with the step that failed
// (creating, writing or syncing the file) and the quoted path around the
// cause, whose kind it keeps (kWriteRefused for a full disk); a file that
// could not be written whole is removed.
support::Status saveStringToFile(const std::string& path, std::string_view text);

// MakeFolders creates the folders of `relative_folder` below `base` (which is
// created too when missing), one level at a time, never through a link, and
// adds the levels below `base` that it made to `made` (when given).
// Fails with the error of the level that could not be made.
support::Status MakeFolders(const std::string& base, std::string_view relative_folder,
                            RunFiles* made = nullptr);

}  // namespace tarnwick::acquisition
