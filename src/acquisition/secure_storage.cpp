// Zipping, encrypting and removing the acquisition folder.
#include "acquisition/secure_storage.h"

#include "acquisition/public_key.h"
#include "acquisition/storage_folder.h"
#include "support/paths/file_system.h"
#include "support/paths/folder.h"
#include "support/paths/walk.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/host_file.h"
#include "log/logger.h"
#include "support/age/encrypt_writer.h"
#include "support/age/recipient.h"
#include "support/base/fd.h"
#include "support/base/io.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/digest/sha256.h"
#include "support/paths/paths.h"
#include "support/zip/zip_writer.h"

namespace tarnwick::acquisition {

using support::Error;
using support::Errorf;
using support::Fd;
using support::Status;
using support::paths::FileInfo;
using support::paths::FileType;
using support::paths::OpenFlags;
using support::paths::Visit;
using support::paths::WalkEntry;
using support::paths::WalkProblem;

namespace {

constexpr support::FileMode kZipFileMode = 0666;
constexpr support::FileMode kEncryptedFileMode = 0600;
constexpr int kCompressionLevel = 5;
// Deflate works on chunks of this size in parallel. An acquisition folder is
// mostly files of a few hundred KiB to a few MiB, which the writer's default
// chunk would compress on one or two threads; smaller chunks spread them over
// the workers at a cost of about 0.02% in size.
constexpr size_t kDeflateChunkBytes = 128 * 1024;
// Reads from host files; a multiple of the age chunk size, so the copy into
// the age stream hands over whole chunks.
constexpr size_t kCopyBufferBytes = 1024 * 1024;
constexpr support::FileMode kOwnerWriteSearch = 0300;
constexpr support::FileMode kOwnerAll = 0700;
constexpr support::FileMode kPermissionBits = 07777;

std::unexpected<Error> Failure(Error e) {
  return std::unexpected(std::move(e));
}

// Opens a folder for listing; a symbolic link is refused (kIsLink), not followed.
support::Result<Fd> OpenFolder(const std::string& path) {
  return support::paths::Open(path, OpenFlags::kFolder | OpenFlags::kNoFollow);
}

// Writes the entries below one folder into the archive, depth first; the
// first failure stops it.
class FolderArchiver : public support::paths::WalkVisitor {
 public:
  FolderArchiver(support::zip::ZipWriter& zip, const RunFiles* only)
      : zip_(zip), only_(only), buffer_(kCopyBufferBytes) {}

  // Adds everything below the folder `path` (not the folder itself).
  Status AddChildren(const std::string& path) {
    auto fd = OpenFolder(path);
    if (!fd) return Failure(fd.error());
    support::paths::WalkOptions options;
    options.root_shown = path;
    options.prefix = path + "/";
    support::paths::Walk(*fd, options, *this);
    return std::move(result_);
  }

  bool Select(const std::string& relative) override {
    return only_ == nullptr || only_->Reaches(relative);
  }

  Visit Entry(const WalkEntry& entry) override {
    result_ = Add(entry);
    return result_ ? Visit::kContinue : Visit::kStop;
  }

  Visit Problem(WalkProblem, const std::string&, const Error& error) override {
    result_ = Failure(error);
    return Visit::kStop;
  }

 private:
  Status Add(const WalkEntry& entry) {
    const FileInfo& st = entry.info;
    const std::int64_t mtime = st.modified_seconds;
    if (st.type == FileType::kFolder)
      return zip_.AddDirectory(entry.relative + "/", st.mode, mtime);
    if (only_ != nullptr && !only_->files.contains(entry.relative)) return {};
    if (st.type != FileType::kRegular) return support::Fail("zip: cannot add non-regular file");

    auto sink = zip_.AddFile(entry.relative, st.mode, mtime, st.size);
    if (!sink) return Failure(sink.error());
    // No-follow: a link put in the file's place after it was examined is not followed.
    auto fd = entry.Open(OpenFlags::kRead);
    if (!fd) return Failure(fd.error());
    support::FdReader file(fd->get(), entry.shown);
    Status result = support::Copy(file, **sink, buffer_);
    if (Status closed = fd->close(entry.shown); !closed && result) result = closed;
    return result;
  }

  support::zip::ZipWriter& zip_;
  const RunFiles* only_;
  std::vector<char> buffer_;
  Status result_;
};

// Removes `name` (relative to the folder `dirfd`, `path` for messages) and,
// for a folder, everything below it. Symbolic links are removed, never
// followed. Folders get owner write and search added where they lack them,
// since files can only be unlinked from a writable folder; the files
// themselves may stay read-only. It goes on after a failure, so that what
// is left is only what could not be removed, and returns the first failure.
Status RemoveAt(int dirfd, const std::string& name, const std::string& path) {
  auto st = support::paths::LstatAt(dirfd, name, path);
  if (!st) {
    if (st.error().kind() == support::ErrorKind::kNotFound) return {};
    return Failure(st.error());
  }
  const auto remove = [&](support::paths::Entry entry) -> Status {
    Status removed = support::paths::RemoveAt(dirfd, name, entry, path);
    if (!removed && removed.error().kind() == support::ErrorKind::kNotFound) return {};
    return removed;
  };
  if (st->type != FileType::kFolder) return remove(support::paths::Entry::kFile);

  const OpenFlags kListable = OpenFlags::kFolder | OpenFlags::kNoFollow;
  const support::FileMode mode = st->mode & kPermissionBits;
  auto fd = support::paths::OpenAt(dirfd, name, kListable, path);
  if (!fd && fd.error().kind() == support::ErrorKind::kPermissionDenied) {
    // Not even listable: grant the owner access through the name, then retry.
    if (auto s = support::paths::ChangeModeAt(dirfd, name, mode | kOwnerAll,
                                              support::paths::Links::kFollow, path);
        !s) {
      return s;
    }
    fd = support::paths::OpenAt(dirfd, name, kListable, path);
  }
  if (!fd) return Failure(fd.error());
  if ((mode & kOwnerWriteSearch) != kOwnerWriteSearch) {
    if (auto s = support::paths::ChangeMode(fd->get(), mode | kOwnerWriteSearch, path); !s) {
      return s;
    }
  }
  support::paths::FolderListing listing = support::paths::ListFolder(fd->get(), path);
  std::optional<Error> first = std::move(listing.error);
  for (const std::string& child : listing.names) {
    Status s = RemoveAt(fd->get(), child, path + "/" + child);
    if (!s && !first) first = s.error();
  }
  (void)fd->close();
  Status removed = remove(support::paths::Entry::kFolder);
  if (!removed && !first) first = removed.error();
  if (first) return Failure(std::move(*first));
  return {};
}

// Removes the run's own files from the reused folder `folder`, then the
// folders the run made that are empty then (deepest first); what was there
// before stays. Returns the first failure; a folder that still holds
// something else is no failure.
Status RemoveRunFiles(const std::string& folder, const RunFiles& only) {
  std::optional<Error> first;
  for (const std::string& name : only.files) {
    const std::string path = support::paths::Join(folder, name);
    Status removed = support::paths::Remove(path);
    if (!removed && removed.error().kind() != support::ErrorKind::kNotFound && !first) {
      first = removed.error();
    }
  }
  for (auto it = only.folders.rbegin(); it != only.folders.rend(); ++it) {
    const std::string path = support::paths::Join(folder, *it);
    Status removed = support::paths::RemoveAt(support::paths::kWorkingFolder, path,
                                              support::paths::Entry::kFolder, path);
    if (removed || first) continue;
    const support::ErrorKind kind = removed.error().kind();
    if (kind != support::ErrorKind::kNotEmpty && kind != support::ErrorKind::kNotFound) {
      first = removed.error();
    }
  }
  if (first) return Failure(std::move(*first));
  return {};
}

// Removes a file that secure storage made and could not finish: a partial
// zip is acquisition data in the clear outside the folder, and a partial
// encrypted file would pass for a result. The folder it was made from is
// never touched here, so nothing collected is lost.
void DiscardFile(const std::string& path, std::string_view what) {
  Status removed = support::paths::Remove(path);
  if (removed) {
    log::Logf(log::ERROR, {.label = log::ERROR},
              "Removed the {} {} after the failure; the acquisition folder is kept as it was", what,
              path);
  } else if (removed.error().kind() != support::ErrorKind::kNotFound) {
    log::ErrorExc(fmt::format("Failed to remove the {} {}", what, path), removed.error());
  }
}

// Writes the encrypted copy of the zip at `zip_path` to `encrypted_path`
// (steps that share the zip's and the encrypted file's lifetime). Once the
// encrypted file is created, a failure removes it again.
Status EncryptZip(const std::string& zip_path, const std::string& encrypted_path,
                  std::span<const support::age::X25519Recipient> recipients) {
  auto zip = HostFile::OpenRead(zip_path);
  if (!zip) return Failure(zip.error());

  // Truncated when present: bytes of an older, longer file left after the
  // new stream would make the result undecryptable.
  auto file = HostFile::Create(encrypted_path, kEncryptedFileMode);
  if (!file) return Failure(support::Wrap(file.error(), "unable to create encrypted file"));

  auto unfinished = [&](Error e) {
    (void)(*file)->Close();
    DiscardFile(encrypted_path, "incomplete encrypted archive");
    return Failure(std::move(e));
  };
  // The digest of the result is taken on its way to the disk, not read back.
  support::digest::Sha256Writer digest(**file);
  auto stream = support::age::EncryptWriter::Start(digest, recipients);
  if (!stream) return unfinished(support::Wrap(stream.error(), "failed to create encrypted file"));
  std::vector<char> buffer(kCopyBufferBytes);
  if (auto s = support::Copy(**zip, **stream, buffer); !s) {
    return unfinished(support::Wrap(s.error(), "failed to write to encrypted file"));
  }
  if (auto s = (*stream)->Close(); !s) {
    return unfinished(support::Wrap(s.error(), "failed to close encrypted file"));
  }
  // The clear copies are deleted next, so the encrypted file must be whole on
  // disk first: a failed write-back or close is a failure here, not later.
  Status done = (*file)->Sync();
  Status closed = (*file)->Close();
  if (!done) return unfinished(support::Wrap(done.error(), "failed to close encrypted file"));
  if (!closed) return unfinished(support::Wrap(closed.error(), "failed to close encrypted file"));

  log::Infof("Acquisition successfully encrypted at {}", encrypted_path);
  // The digest file is a convenience beside the result: failing to write it
  // is reported, but the clear copies still go.
  auto hex = digest.HexDigest();
  if (hex) log::Infof("SHA-256 of {}: {}", encrypted_path, *hex);
  auto sidecar = hex ? WriteDigestFile(encrypted_path, *hex)
                     : support::Result<std::string>(std::unexpected(hex.error()));
  if (!sidecar)
    log::ErrorExc("Failed to write the SHA-256 of the encrypted acquisition", sidecar.error());
  return {};
}

}  // namespace

Status createZipFile(const std::string& folder, const std::string& zip_path, const RunFiles* only) {
  auto file = HostFile::Create(zip_path, kZipFileMode, HostFile::Access::kReadWrite);
  if (!file) return Failure(support::Wrap(file.error(), "failed to create ZIP file"));

  support::zip::WriterOptions options;
  options.compression_level = kCompressionLevel;
  options.chunk_bytes = kDeflateChunkBytes;
  // Once created, the zip is ours: a failure removes what was written of it.
  auto unfinished = [&](Error e) {
    (void)(*file)->Close();
    DiscardFile(zip_path, "incomplete unencrypted archive");
    return Failure(std::move(e));
  };
  support::zip::ZipWriter zip(**file, options);
  FolderArchiver archiver(zip, only);
  // The folder itself has no entry. It is opened without following a link:
  // a link in its place would give an empty archive, and the removal at the
  // end would delete only the link and leave the data in the clear.
  if (auto s = archiver.AddChildren(folder); !s) {
    (void)zip.Close();
    return unfinished(support::Wrap(s.error(), "failed to add directory to ZIP"));
  }
  if (auto s = zip.Close(); !s)
    return unfinished(support::Wrap(s.error(), "failed to finish ZIP file"));
  if (auto s = (*file)->Sync(); !s)
    return unfinished(support::Wrap(s.error(), "failed to close ZIP file"));
  if (auto s = (*file)->Close(); !s) {
    return unfinished(support::Wrap(s.error(), "failed to close ZIP file"));
  }
  return {};
}

Status StoreFolderSecurely(const SecureStorageRequest& request) {
  if (request.streaming_mode) return {};
  const std::string key_path = KeyFilePath(request.program_directory);
  if (KeyFileMissing(key_path)) return {};

  log::Info("You provided an age public key, storing the acquisition securely.");
  const std::string zip_name = fmt::format("{}.zip", request.uuid);
  const std::string zip_path = support::paths::Join(request.program_directory, zip_name);

  // The key is read before anything is written: with no usable key there
  // would be nothing to encrypt to, and a clear zip beside the program.
  auto recipients = LoadPublicKeys(key_path);
  if (!recipients) return Failure(recipients.error());

  // With -output naming the program directory or a folder above it, the zip
  // would take in itself and the removal at the end would delete the
  // encrypted result with the folder: refuse before anything is written.
  if (FolderContains(request.storage_path, request.program_directory)) {
    return Failure(Errorf("the acquisition folder {} contains the program directory {}",
                          support::Quote(request.storage_path),
                          support::Quote(request.program_directory)));
  }

  // command.log lies inside the folder: it is closed (and its row in
  // hashes.csv brought up to date) before the folder is zipped, so the
  // archive holds a manifest that verifies. From here on lines reach the
  // console only.
  if (request.close_log) request.close_log();

  log::Info("Compressing the acquisition folder. This might take a while...");
  if (auto s = createZipFile(request.storage_path, zip_path, request.only); !s) return s;

  log::Info("Encrypting the compressed archive. This might take a while...");
  const std::string encrypted_path =
      support::paths::Join(request.program_directory, fmt::format("{}.age", zip_name));
  if (auto s = EncryptZip(zip_path, encrypted_path, *recipients); !s) {
    // The whole zip is the acquisition in the clear outside its folder.
    DiscardFile(zip_path, "unencrypted archive");
    return s;
  }
  // The encrypted file is whole: a zip that cannot be deleted stays beside it
  // and is named in the error.
  if (Status removed = support::paths::Remove(zip_path); !removed) {
    return Failure(
        support::Wrap(removed.error(), "failed to delete the unencrypted compressed archive"));
  }

  const Status removed =
      request.only != nullptr
          ? RemoveRunFiles(request.storage_path, *request.only)
          : RemoveAt(support::paths::kWorkingFolder, request.storage_path, request.storage_path);
  if (auto s = removed; !s) {
    return Failure(
        support::Wrap(s.error(), "failed to delete the original unencrypted acquisition folder"));
  }
  return {};
}

}  // namespace tarnwick::acquisition
