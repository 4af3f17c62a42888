#include "acquisition/folder_store.h"

#include <filesystem>

#include "adb/phone.h"
#include "log/logger.h"
#include "support/base/fd.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/base/write_file.h"
#include "support/console/progress.h"
#include "support/digest/sha256.h"
#include "support/paths/file_system.h"
#include "support/paths/move.h"
#include "support/paths/no_follow.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

namespace fs = std::filesystem;

using support::Error;
using support::Quote;
using support::Result;
using support::Status;

namespace {

std::string ParentOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

// A file the run is about to write at `path` is a new file, never an old
// one's content truncated: a regular file there is removed first, so that a
// hard link planted at the name in a reused folder keeps what it held.
Status RemoveOldFile(const std::string& path) {
  if (auto old = support::paths::Lstat(path);
      old && old->type == support::paths::FileType::kRegular) {
    return support::paths::Remove(path);
  }
  return {};
}

// The file of an IncomingArtefact, created by its first byte.
class FolderArtefact final : public IncomingArtefact {
 public:
  FolderArtefact(Store& store, std::string folder, std::string name, RunFiles& written)
      : store_(store), folder_(std::move(folder)), name_(std::move(name)), written_(written) {}
  Status Write(std::string_view data) override {
    if (data.empty()) return {};
    if (auto started = Start(); !started) return started;
    Status written = support::WriteAll(fd_.get(), data, path_);
    if (written) bytes_ += data.size();
    return written;
  }

  Status Finish() override {
    if (auto started = Start(); !started) return started;
    if (!fd_) return {};
    Status synced = support::SyncFd(fd_.get(), path_);
    Status closed = fd_.close(path_);
    return synced ? closed : synced;
  }

  bool ReportCut() override {
    if (path_.empty()) return false;
    store_.NoteCut(name_, bytes_, "");
    log::Warningf("{} was being written when its copy failed and is incomplete", Quote(name_));
    return true;
  }

  const std::optional<Error>& CreateError() const override { return create_error_; }

  Status Start() override {
    if (!path_.empty()) return {};
    if (create_error_) return std::unexpected(*create_error_);
    Status made = MakeFolders(folder_, ParentOf(name_), &written_);
    std::string path = support::paths::Join(folder_, name_);
    if (made) made = RemoveOldFile(path);
    if (made) {
      auto fd = support::paths::CreateFileNoFollow(path, 0644);
      if (fd) {
        fd_ = support::Fd(*fd);
        path_ = path;
        written_.AddFile(name_);
        return {};
      }
      made = std::unexpected(fd.error());
    }
    create_error_ = made.error();
    return made;
  }

 private:
  Store& store_;
  std::string folder_;
  std::string name_;
  std::uint64_t bytes_ = 0;
  std::string path_;  // set once the file exists
  RunFiles& written_;
  support::Fd fd_;
  std::optional<Error> create_error_;
};

// Whether anything, a dangling link included, is at `path`.
bool IsThere(const std::string& path) {
  auto found = support::paths::Lstat(path);
  return found || found.error().kind() != support::ErrorKind::kNotFound;
}

// The first kTakenHeadBytes of the file at `path` and its size.
Result<TakenFile> ReadHead(const std::string& path) {
  auto fd = support::paths::Open(
      path, support::paths::OpenFlags::kRead | support::paths::OpenFlags::kNoFollow);
  if (!fd) return std::unexpected(fd.error());
  auto info = support::paths::StatFd(fd->get(), path);
  if (!info) return std::unexpected(info.error());
  TakenFile taken;
  taken.size = info->size;
  taken.head.resize(std::min<std::uint64_t>(kTakenHeadBytes, info->size));
  size_t filled = 0;
  while (filled < taken.head.size()) {
    auto n = support::ReadSome(fd->get(), std::span(taken.head).subspan(filled), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  taken.head.resize(filled);
  return taken;
}

// The SHA-256 (hex) and size of the file at `path`.
Result<std::pair<std::string, std::uint64_t>> FileSha256(const std::string& path) {
  auto fd = support::paths::Open(
      path, support::paths::OpenFlags::kRead | support::paths::OpenFlags::kNoFollow);
  if (!fd) return std::unexpected(fd.error());
  support::FdReader reader(fd->get(), path);
  support::digest::Sha256 sha;
  std::string buffer(65536, '\0');
  std::uint64_t size = 0;
  for (;;) {
    auto n = reader.Read(std::span(buffer));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buffer.data(), *n));
    size += *n;
  }
  auto hex = sha.HexDigest();
  if (!hex) return std::unexpected(hex.error());
  return std::pair{*hex, size};
}

}  // namespace

Status MatchesPhoneDigest(const Result<std::string>& copied, std::uint64_t bytes,
                          std::string_view phone_sha256) {
  if (!copied) return std::unexpected(copied.error());
  if (*copied == phone_sha256) return {};
  return std::unexpected(support::Errorf("the copy's SHA-256 {} ({} bytes) differs from the "
                                         "phone's {}",
                                         *copied, bytes, phone_sha256)
                             .WithKind(support::ErrorKind::kTruncated));
}

FolderStore::FolderStore(std::string folder, const adb::Phone& phone, FolderRun run)
    : folder_(std::move(folder)), phone_(phone), run_(std::move(run)) {}

Status FolderStore::MakePlace(std::string_view folder) {
  if (auto safe = CheckArtefactName(folder); !safe) return safe;
  return MakeFolders(folder_, folder, &written_);
}

Status FolderStore::Save(std::string_view name, std::string_view text) {
  if (auto safe = CheckArtefactName(name); !safe) return safe;
  Status saved = saveStringToFile(support::paths::Join(folder_, name), text);
  if (saved) written_.AddFile(name);
  return saved;
}

Result<std::unique_ptr<IncomingArtefact>> FolderStore::Open(std::string_view name) {
  if (auto safe = CheckArtefactName(name); !safe) return std::unexpected(safe.error());
  return std::make_unique<FolderArtefact>(*this, folder_, std::string(name), written_);
}

PhoneCopy FolderStore::CopyPhoneFile(const std::string& remote, std::string_view name,
                                     CopyProgress /*progress*/, const adb::ReadLimits& limits,
                                     std::string_view phone_sha256) {
  PhoneCopy copy;
  copy.how = "pull";
  if (auto safe = CheckArtefactName(name); !safe) {
    copy.failed = PhoneCopy::Step::kName;
    copy.error = safe.error();
    return copy;
  }
  // The folders are made here rather than left to adb, so that none is made
  // through a link, and a file below a folder whose copy failed still has its place.
  if (auto made = MakeFolders(folder_, ParentOf(name), &written_); !made) {
    copy.failed = PhoneCopy::Step::kPlace;
    copy.error = made.error();
    return copy;
  }
  std::string local = support::paths::Join(folder_, name);
  // adb opens the name and truncates what is there.
  if (auto removed = RemoveOldFile(local); !removed) {
    copy.failed = PhoneCopy::Step::kPlace;
    copy.error = removed.error();
    return copy;
  }
  // adb pull reads through the sync protocol, which knows no end but the
  // file's: a FIFO or a kernel log keeps it waiting, so the bound is on the
  // adb child, which made the file before it read anything.
  adb::CommandOutput out = phone_.Adb().Pull(remote, local, limits);
  // Whatever adb left at the name is the run's (a cut copy included).
  if (auto left = support::paths::Lstat(local);
      left && left->type == support::paths::FileType::kRegular) {
    written_.AddFile(name);
  }
  if (!out.ok()) {
    // adb's own words, or the failure itself when adb printed none (it did
    // not run, or died): an empty error would read as no error at all.
    std::string_view said = support::TrimSpace(out.text);
    copy.failed = PhoneCopy::Step::kCopy;
    copy.error = said.empty() ? out.status.error() : support::Wrapf(out.status.error(), "{}", said);
    // What adb wrote before a limit, an interrupt or the phone's loss ended
    // it is kept, as the part of the file that arrived.
    if (support::HasKind(out.status.error(), support::ErrorKind::kLimitReached) ||
        support::HasKind(out.status.error(), support::ErrorKind::kPhoneLost) ||
        phone_.Adb().Interrupted()) {
      if (auto kept = support::paths::Lstat(local);
          kept && kept->type == support::paths::FileType::kRegular) {
        log::Warningf("{} was being written when its copy failed and is incomplete", Quote(name));
        copy.incomplete = true;
        NoteCut(name, kept->size, copy.error->message());
      }
    }
    return copy;
  }
  // adb skips a FIFO or a socket with a warning and succeeds: nothing of it
  // can be copied, and no file stands for it.
  if (auto pulled = support::paths::Lstat(local);
      !pulled || pulled->type != support::paths::FileType::kRegular) {
    std::string_view said = support::TrimSpace(out.text);
    copy.failed = PhoneCopy::Step::kCopy;
    copy.error = support::Error(said.empty() ? "adb copied nothing" : std::string(said),
                                support::ErrorKind::kSkipped);
    return copy;
  }
  // Whole only when shown to be: the phone still there (a pull cut by a
  // closed connection may end as if whole) and, where the phone gave one,
  // its digest matched.
  Status shown = phone_.Adb().ConfirmStillThere();
  if (shown && !phone_sha256.empty()) {
    auto digest = FileSha256(local);
    shown = MatchesPhoneDigest(digest ? Result<std::string>(digest->first)
                                      : Result<std::string>(std::unexpected(digest.error())),
                               digest ? digest->second : 0, phone_sha256);
  }
  if (!shown) {
    copy.failed = PhoneCopy::Step::kCopy;
    copy.error = shown.error();
    log::Warningf("{} was being written when its copy failed and is incomplete", Quote(name));
    copy.incomplete = true;
    auto kept = support::paths::Lstat(local);
    NoteCut(name, kept ? kept->size : 0, copy.error->message());
    return copy;
  }
  copy.host_path = std::move(local);
  return copy;
}

Result<TakenFile> FolderStore::TakePhoneMadeFile(const PhoneMadeFile& file) {
  if (auto safe = CheckArtefactName(file.name); !safe) return std::unexpected(safe.error());
  auto working = support::paths::WorkingFolder();
  if (!working) {
    log::Debugf("Impossible to get current directory: {}", working.error());
    return std::unexpected(working.error());
  }
  const std::string made = support::paths::Join(*working, file.name);
  const bool there_before = IsThere(made);
  // adb truncates what it finds at the name: never a file with other links,
  // nor a link's target.
  if (auto safe = support::paths::RefuseLink(made); !safe) {
    log::Debugf("{}: {}", file.failure_note, safe.error());
    return std::unexpected(safe.error());
  }
  Status taken = [&] {
    // adb writes the file into the working folder; its growth is the progress.
    support::console::FileProgress progress(file.label, file.name, file.waiting);
    return file.kind == PhoneMadeFile::Kind::kBackup
               ? phone_.BackupToWorkingFolder(file.backup_argument)
               : phone_.BugreportToWorkingFolder();
  }();
  if (!taken) {
    log::Debugf("{}: {}", file.failure_note, taken.error());
    // What adb wrote before it failed is a partial copy in the clear outside
    // the acquisition: it goes, and the error says so. A file that was
    // there before the run is not the run's to remove.
    auto left = support::paths::Lstat(made);
    if (!there_before && left && left->type == support::paths::FileType::kRegular) {
      if (support::paths::Remove(made)) {
        // adb's output ends the cause; the note goes on its last line.
        return std::unexpected(support::Wrapf(taken.error(), "{} (the partial {} was removed)",
                                              support::TrimSpace(taken.error().message()),
                                              Quote(made)));
      }
    }
    return std::unexpected(taken.error());
  }
  const std::string stored = support::paths::Join(folder_, file.name);
  if (auto moved = support::paths::MoveFile(made, stored); !moved) {
    return std::unexpected(moved.error());
  }
  written_.AddFile(file.name);
  return ReadHead(stored);
}

Result<bool> FolderStore::Holds(std::string_view name) const {
  if (auto safe = CheckArtefactName(name); !safe) return std::unexpected(safe.error());
  std::string path = support::paths::Join(folder_, name);
  auto found = support::paths::Lstat(path);
  if (found) return true;
  if (found.error().kind() == support::ErrorKind::kNotFound) return false;
  return std::unexpected(support::Wrap(found.error(), fmt::format("cannot check {}", Quote(path))));
}

Status FolderStore::Remove(std::string_view name) {
  if (auto safe = CheckArtefactName(name); !safe) return safe;
  Status removed = support::paths::Remove(support::paths::Join(folder_, name));
  if (removed || removed.error().kind() == support::ErrorKind::kNotFound) {
    written_.RemoveFile(name);
    return {};
  }
  return removed;
}

StoredTotals FolderStore::Stored() const {
  StoredTotals totals;
  std::error_code ec;
  const fs::path top(folder_);
  // Links are neither followed nor counted: only what the run wrote counts.
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    // command.log grows with every line; it is not a module's.
    if (it.depth() == 0 && entry.path().filename() == "command.log") continue;
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    totals.items += 1;
    totals.bytes += size;
  }
  return totals;
}

Status saveStringToFile(const std::string& path, std::string_view text) {
  // A file cut short (a full disk) is removed, so that it is not later taken
  // for a whole output; the error says what happened to it.
  auto written = support::WriteFile(path, text, support::Sync::kYes, support::OnFailure::kRemove);
  if (written) return {};
  std::string_view what = "failed to write content to file";
  switch (written.error().step) {
    case support::WriteStep::kCreate:
      what = "failed to create file";
      break;
    case support::WriteStep::kSync:
      what = "failed to sync file";
      break;
    case support::WriteStep::kWrite:
    case support::WriteStep::kClose:
    case support::WriteStep::kRename:
      break;
  }
  return std::unexpected(
      support::Wrap(written.error().error, fmt::format("{} {}", what, Quote(path))));
}

Status MakeFolders(const std::string& base, std::string_view relative_folder, RunFiles* made) {
  std::string folder = base;
  if (auto level = support::paths::MakeFolderNoFollow(folder, 0755); !level) return level;
  std::string cleaned = support::paths::Clean(relative_folder);
  if (cleaned == "." || cleaned.empty()) return {};
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    folder = support::paths::Join(folder, cleaned.substr(start, end - start));
    const bool there = made != nullptr && IsThere(folder);
    if (auto level = support::paths::MakeFolderNoFollow(folder, 0755); !level) return level;
    if (made != nullptr && !there) made->AddFolder(cleaned.substr(0, end));
    start = end + 1;
  }
  return {};
}

}  // namespace tarnwick::acquisition
