/*
 * Tries a plain rename first and copies only when the kernel reports EXDEV. The copy is built
 * under a temporary name in the target's folder, so the final step is again a rename within one
 * folder and `to` never shows a half-written file. Flush, rename, folder flush and removal of
 * `from` must stay in that order.
 */
#include "support/paths/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "support/base/fd.h"

namespace support::paths {

namespace {

constexpr size_t kCopyChunkBytes = 1 << 20;

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened as
// a folder.
std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads errno itself, so call it straight after the failed system call.
Error Errno(std::string_view operation, const std::string& path) {
  return Error::FromErrno(std::string(operation) + " " + path, errno);
}

// CopyInto copies everything of `in` to `out`, then flushes `out`.
Status CopyInto(int in, const std::string& from, int out, const std::string& temp) {
  std::string buffer(kCopyChunkBytes, '\0');
  FdReader source(in, from);
  FdWriter sink(out, temp);
  if (Status copied = Copy(source, sink, buffer); !copied) return copied;
  return SyncFd(out, temp);
}

}  // namespace

Status MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno == EXDEV) return MoveFileByCopy(from, to);
  return std::unexpected(Error::FromErrno("rename " + from + " " + to, errno));
}

Status MoveFileByCopy(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(Errno("open", from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(Errno("stat", from));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::FromErrno("open " + from, EINVAL));

  // A fresh name beside the target: O_EXCL with O_NOFOLLOW never reuses or
  // follows anything already there.
  std::string temp;
  Fd out;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = to + ".partial-" + std::to_string(random());
    out = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 07777));
    // Only a name already taken is worth another random try; other errors would repeat.
    if (!out && errno != EEXIST) return std::unexpected(Errno("open", temp));
  }
  if (!out) return std::unexpected(Errno("open", temp));

  Status copied = CopyInto(in.get(), from, out.get(), temp);
  // The umask may have cut the mode given to open: 0666 under umask 022 creates 0644, and this
  // restores 0666.
  if (copied && ::fchmod(out.get(), st.st_mode & 07777) != 0)
    copied = std::unexpected(Errno("chmod", temp));
  if (copied) copied = out.close(temp);
  if (copied && ::rename(temp.c_str(), to.c_str()) != 0) {
    copied = std::unexpected(Error::FromErrno("rename " + temp + " " + to, errno));
  }
  if (!copied) {
    ::unlink(temp.c_str());  // only ever our own partial copy
    return copied;
  }
  // The new name must be on disk before the only other copy goes.
  Fd folder(::open(Folder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on `to` is already in place, so an error no longer means that the move left it
  // untouched.
  if (!folder) return std::unexpected(Errno("open", Folder(to)));
  if (Status synced = SyncFd(folder.get(), Folder(to)); !synced) return synced;
  if (::unlink(from.c_str()) != 0) return std::unexpected(Errno("remove", from));
  return {};
}

}  // namespace support::paths
