#include "support/paths/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace support::paths {

static_assert(kWorkingFolder == AT_FDCWD);

namespace {

std::unexpected<Error> Failed(std::string_view operation, const std::string& path, int errnum) {
  return std::unexpected(Error::FromErrno(std::string(operation) + " " + path, errnum));
}

FileType TypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::kRegular;
    case S_IFDIR:
      return FileType::kFolder;
    case S_IFLNK:
      return FileType::kLink;
    case S_IFIFO:
      return FileType::kFifo;
    case S_IFCHR:
      return FileType::kCharDevice;
    case S_IFBLK:
      return FileType::kBlockDevice;
    case S_IFSOCK:
      return FileType::kSocket;
    default:
      return FileType::kOther;
  }
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOf(st.st_mode);
  info.mode = st.st_mode;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

int PosixFlags(OpenFlags flags) {
  const auto has = [&](OpenFlags flag) {
    return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
  };
  int posix = (has(OpenFlags::kReadWrite) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (has(OpenFlags::kNoFollow)) posix |= O_NOFOLLOW;
  if (has(OpenFlags::kNonBlocking)) posix |= O_NONBLOCK;
  if (has(OpenFlags::kFolder)) posix |= O_DIRECTORY;
  if (has(OpenFlags::kCreate)) posix |= O_CREAT;
  if (has(OpenFlags::kTruncate)) posix |= O_TRUNC;
  return posix;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Failed("stat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Failed("lstat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> LstatAt(int dir_fd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed("lstat", path, errno);
  }
  return InfoOf(st);
}

Result<FileInfo> StatFd(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Failed("stat", path, errno);
  return InfoOf(st);
}

Result<Fd> Open(const std::string& path, OpenFlags flags, FileMode mode) {
  Fd fd(::open(path.c_str(), PosixFlags(flags), static_cast<mode_t>(mode)));
  if (!fd) return Failed("open", path, errno);
  return fd;
}

Result<Fd> OpenAt(int dir_fd, const std::string& name, OpenFlags flags, const std::string& path) {
  Fd fd(::openat(dir_fd, name.c_str(), PosixFlags(flags)));
  if (!fd) return Failed("open", path, errno);
  return fd;
}

Status ChangeMode(int fd, FileMode mode, const std::string& path) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return Failed("chmod", path, errno);
  return {};
}

Status ChangeModeAt(int dir_fd, const std::string& name, FileMode mode, Links links,
                    const std::string& path) {
  const int flags = links == Links::kNoFollow ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fchmodat(dir_fd, name.c_str(), static_cast<mode_t>(mode), flags) != 0) {
    return Failed("chmod", path, errno);
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Failed("remove", path, errno);
  return {};
}

Status RemoveAt(int dir_fd, const std::string& name, Entry entry, const std::string& path) {
  if (::unlinkat(dir_fd, name.c_str(), entry == Entry::kFolder ? AT_REMOVEDIR : 0) != 0) {
    const int err = errno;
    // Some systems report a folder that still holds something as EEXIST.
    if (entry == Entry::kFolder && err == EEXIST) {
      return std::unexpected(
          Error::FromErrno("unlinkat " + path, err).WithKind(ErrorKind::kNotEmpty));
    }
    return Failed("unlinkat", path, err);
  }
  return {};
}

Result<std::string> WorkingFolder() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return std::unexpected(Error::FromErrno("getwd", errno));
  }
  return std::string(cwd);
}

void AdviseSequential(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Allocation AllocateAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
      return Allocation::kDone;
    }
    if (errno != EINTR) break;
  }
  return errno == ENOSPC || errno == EDQUOT ? Allocation::kNoRoom : Allocation::kUnsupported;
}

void ReleaseAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length));
  // Some file systems (ext4) punch no hole past the end of the file, so the
  // blocks allocated there stay taken; truncating to the size they lie
  // beyond hands them back and leaves the content as it is.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > offset) return;
  while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
  }
}

}  // namespace support::paths
