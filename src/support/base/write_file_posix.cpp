/*
 * Checks what stands at the path, writes the data to a randomly named temporary file beside it,
 * then renames that into place. Refusal runs first and also tells WriteFile, through `replaces`,
 * whether an earlier regular file is at stake, which decides what a later failure removes. A
 * failed write, sync or close is held until the descriptor is closed, and the first such failure
 * is the one returned.
 */
#include "support/base/write_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

namespace support {

namespace {

constexpr int kNameAttempts = 16;

std::unexpected<WriteFileError> Failed(WriteStep step, Error error) {
  return std::unexpected(WriteFileError{step, std::move(error)});
}

// "a.txt" gives ".", "/a.txt" gives "/" and "d/a.txt" gives "d". The temporary file goes into this
// folder because a rename cannot cross file systems.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// What is at `path` refuses the write, or nothing (missing, or a regular file).
std::optional<Error> Refusal(const std::string& path, Existing existing, bool& replaces) {
  struct stat st;
  replaces = false;
  // lstat looks at a link itself, where stat would follow it and hide it from the S_ISLNK test.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Error::FromErrno("open " + path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Errorf("open {}: symbolic link not followed", path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("open " + path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Errorf("open {}: not a regular file", path);
  if (existing == Existing::kKeep) return Error::FromErrno("open " + path, EEXIST);
  replaces = true;
  return std::nullopt;
}

// Puts the temporary file at `path`; without replacing anything for Existing::kKeep.
int Rename(const std::string& temp, const std::string& path, Existing existing) {
  // With RENAME_NOREPLACE the kernel tests and renames in one step, so a file that appeared after
  // Refusal looked is still kept.
  const unsigned flags = existing == Existing::kKeep ? RENAME_NOREPLACE : 0;
  return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), flags);
}

Status SyncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::FromErrno("sync " + folder, errno));
  // A file system that cannot flush a folder (EINVAL) keeps the name as it can.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return std::unexpected(Error::FromErrno("sync " + folder, errno));
  }
  return {};
}

}  // namespace

std::expected<void, WriteFileError> WriteFile(const std::string& path, std::string_view data,
                                              Sync sync, OnFailure on_failure, FileMode mode,
                                              Existing existing) {
  bool replaces = false;
  if (auto refused = Refusal(path, existing, replaces)) {
    return Failed(WriteStep::kCreate, std::move(*refused));
  }

  const std::string folder = FolderOf(path);
  std::random_device random;
  std::string temp;
  Fd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    temp = fmt::format("{}/.partial-{:08x}{:08x}", folder, random(), random());
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode)));
    // Only a name clash is worth another random name; any other error ends the loop at once.
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Failed(WriteStep::kCreate, Error::FromErrno("open " + path, errno));

  std::optional<WriteFileError> failure;
  if (Status s = WriteAll(fd.get(), data, path); !s) {
    failure = WriteFileError{WriteStep::kWrite, std::move(s.error())};
  }
  if (!failure && sync == Sync::kYes) {
    if (Status s = SyncFd(fd.get(), path); !s) {
      failure = WriteFileError{WriteStep::kSync, std::move(s.error())};
    }
  }
  // Closed even after a failure, and before the rename, as close may still report a write error.
  if (Status s = fd.close(path); !s && !failure) {
    failure = WriteFileError{WriteStep::kClose, std::move(s.error())};
  }

  if (failure && on_failure == OnFailure::kRemove) {
    ::unlink(temp.c_str());  // only ever our own temporary file
    // The earlier file would have been overwritten: it must not pass for this one.
    if (replaces) ::unlink(path.c_str());
    return std::unexpected(std::move(*failure));
  }
  // With a failure set, this is reached only under OnFailure::kKeep, and moves the partial data
  // into place.
  if (Rename(temp, path, existing) != 0) {
    // Saved first, as unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    if (failure) return std::unexpected(std::move(*failure));
    if (existing == Existing::kKeep && err == EEXIST) {
      return Failed(WriteStep::kCreate, Error::FromErrno("open " + path, err));
    }
    if (on_failure == OnFailure::kRemove && replaces) ::unlink(path.c_str());
    return Failed(WriteStep::kRename, Error::FromErrno("rename " + temp + " " + path, err));
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (sync == Sync::kYes) {
    // The rename changed the folder, so a flush before it would not cover the new name.
    if (Status s = SyncFolder(folder); !s) {
      if (on_failure == OnFailure::kRemove) ::unlink(path.c_str());
      return Failed(WriteStep::kSync, std::move(s.error()));
    }
  }
  return {};
}

}  // namespace support
