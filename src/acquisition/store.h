// Where a run's artefacts go. The store is chosen once, when the acquisition
// is made: a FolderStore (files in the acquisition folder, normal mode) or an
// ArchiveStore (entries of the encrypted archive, streaming mode). Every
// operation has one meaning in both: a module says what to store and under
// which name, and never which road it takes.
//
// Names are the artefacts' names in the acquisition ("getprop.txt",
// "logs/data/anr/traces.txt"): relative, "/"-separated, as the archive's
// entries and the folder's files are named alike. Every operation of both
// stores checks a name with CheckArtefactName first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "support/base/error.h"
#include "support/base/io.h"

namespace tarnwick::acquisition {

// What the store holds so far: files (or archive entries) and their bytes.
struct StoredTotals {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
};

// An artefact written as it arrives. It exists only from its first byte on
// (or from Finish, for an artefact that is rightly empty), so a source that
// fails before sending anything leaves nothing that could be taken for an
// artefact collected empty.
class IncomingArtefact : public support::Writer {
 public:
  // Creates the artefact now, before its first byte (a source that has
  // made its data and will send it: from here on the artefact stands for
  // it). Fails when it could not be created.
  virtual support::Status Start() = 0;
  // Ends the artefact: creates it empty when no byte came. Fails when it
  // could not be created or finished.
  virtual support::Status Finish() = 0;
  // After the source failed: names the artefact, when it exists, as
  // incomplete (a WARNING line), and tells whether it did.
  virtual bool ReportCut() = 0;
  // Why the artefact could not be created, when that is what ended the copy.
  virtual const std::optional<support::Error>& CreateError() const = 0;
};

// The outcome of copying one phone file.
struct PhoneCopy {
  enum class Step { kNone, kName, kPlace, kCopy };
  // The step that failed (kNone: the copy is whole): the name was refused,
  // its place could not be made, or the copy itself failed.
  Step failed = Step::kNone;
  std::optional<support::Error> error;
  // Whether a copy that failed left a part of the file (named incomplete in
  // a WARNING line).
  bool incomplete = false;
  // The host path of the copy, when the store keeps copies as host files
  // that can be read back (the folder store).
  std::optional<std::string> host_path;
  // The word for how the store copies ("pull", "stream"), for messages.
  std::string_view how;
  bool ok() const { return failed == Step::kNone; }
};

// Refuses a name that could reach outside the acquisition on this host: an
// empty name, and one that is absolute, climbs out with "..", or names the
// top itself (kind kOther, the quoted name in the text: the fault is the
// caller's, not the disk's). The archive store adds the zip's stricter rule
// with the same texts (CheckEntryName).
support::Status CheckArtefactName(std::string_view name);

// A file the phone makes when asked: what it is, described once. Each store
// takes it by its own road (adb::Phone offers both): the folder store lets
// adb write it into the working folder and moves it into the acquisition;
// the archive store streams it into its entry as the phone sends it.
struct PhoneMadeFile {
  enum class Kind {
    kBackup,     // `adb backup` of `backup_argument`, sent as it is made
    kBugreport,  // a zipped bugreport the phone writes to a file of its own first
  };
  Kind kind = Kind::kBugreport;
  std::string backup_argument;  // a backup's package or "-all"
  std::string name;             // artefact name, also the file adb writes in the working folder
  std::string what;             // "backup", "bugreport": in messages
  std::string label;            // progress line label
  std::string waiting;          // progress text until the first byte arrives
  std::string failure_note;     // DEBUG text before a failed adb run: "Impossible to get backup"
  std::string stream_context;   // e.g. "failed to stream bugreport to zip"
};

// What a phone-made file turned out to hold, for a look at its content: its
// first bytes (all of it, up to kTakenHeadBytes) and its size.
inline constexpr std::size_t kTakenHeadBytes = 65536;
struct TakenFile {
  std::string head;
  std::uint64_t size = 0;
};

// An artefact that a copy, an interrupt, a lost phone or a full disk cut
// short: it holds only `bytes` of what the source had, and is never listed
// as whole (no line in entries.sha256, no row in hashes.csv).
struct CutArtefact {
  std::string name;
  std::uint64_t bytes = 0;
  std::string why;
};

// Whether a copy of `bytes` bytes with the digest `copied` (lower-case hex)
// is the file whose SHA-256 the phone gave as `phone_sha256`. Fails with
// kind kTruncated, naming both digests and the size, when they differ, or
// with the digest's own error.
support::Status MatchesPhoneDigest(const support::Result<std::string>& copied, std::uint64_t bytes,
                                   std::string_view phone_sha256);

// Shows progress while a phone file is copied (for long copies: APK files).
enum class CopyProgress { kQuiet, kShown };

class Store {
 public:
  virtual ~Store() = default;

  // Makes a place for artefacts named "<folder>/..." ahead of them, so an
  // acquisition shows the place also when nothing came to fill it: a folder
  // in the folder store (with the folders above it, never through a link
  // planted there; one already there is fine), nothing in the archive.
  // Fails with the name check's error or the folder's.
  virtual support::Status MakePlace(std::string_view folder) = 0;

  // Stores `text` whole under `name`. Fails with the name check's error, or
  // the write's.
  virtual support::Status Save(std::string_view name, std::string_view text) = 0;

  // Opens `name` to be written as it arrives (see IncomingArtefact). Fails
  // with the name check's error.
  virtual support::Result<std::unique_ptr<IncomingArtefact>> Open(std::string_view name) = 0;

  // Copies the phone file `remote` into `name`: with adb pull into a file
  // (no link followed, the folders below the acquisition made as needed),
  // or streamed into an entry, started by the first bytes. With `limits`, a
  // file that never ends (a FIFO, a kernel log, a file that keeps growing)
  // is cut at them: the copy fails with the limit's error
  // (ErrorKind::kLimitReached), keeps what arrived and is named incomplete.
  // A copy counts as whole only when shown to be: adb reported success, the
  // phone is still there afterwards (adb ends a stream cut by a closed
  // connection as if it were whole), and, with a `phone_sha256` (the
  // phone's own SHA-256 of the file, lower-case hex), what arrived has that
  // digest. Otherwise it fails (ErrorKind::kPhoneLost or kTruncated), keeps
  // what arrived and is named incomplete.
  virtual PhoneCopy CopyPhoneFile(const std::string& remote, std::string_view name,
                                  CopyProgress progress = CopyProgress::kQuiet,
                                  const adb::ReadLimits& limits = {},
                                  std::string_view phone_sha256 = {}) = 0;

  // Has the phone make `file` and takes it; tells what it holds. Fails with
  // the road's error.
  virtual support::Result<TakenFile> TakePhoneMadeFile(const PhoneMadeFile& file) = 0;

  // Whether something is stored under `name` already. Fails when the host
  // cannot tell.
  virtual support::Result<bool> Holds(std::string_view name) const = 0;

  // Whether a stored artefact can be taken back (Remove). A folder's files
  // can; an archive's entries, once written, cannot.
  virtual bool CanRemove() const = 0;
  // Removes the artefact `name`. Fails where CanRemove is false.
  virtual support::Status Remove(std::string_view name) = 0;

  // What the store holds so far (for the run's summary).
  virtual StoredTotals Stored() const = 0;

  // After an interruption: names the artefact still being written (an
  // archive entry left open) as cut short, for `why`, and returns its name;
  // "" when there is none.
  virtual std::string CutOpenArtefact(std::string why) {
    (void)why;
    return "";
  }
  // The artefacts named cut short so far, in the order they were named.
  virtual std::vector<CutArtefact> Cuts() const { return cuts_; }

  // For the store's own artefacts: names `name` as cut short, holding
  // `bytes`, for `why` (the cause's text); the first naming of an artefact
  // keeps its figures, a later one only fills in a missing reason. The
  // caller logs the WARNING.
  void NoteCut(std::string_view name, std::uint64_t bytes, std::string why);

 protected:
  // Called once for each artefact NoteCut names the first time.
  virtual void OnCut(std::string_view name) { (void)name; }

 private:
  std::vector<CutArtefact> cuts_;
};

}  // namespace tarnwick::acquisition
