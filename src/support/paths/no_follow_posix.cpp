#include "support/paths/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support::paths {
namespace {

// What is at `path` itself, links not followed; errno's value when it cannot be examined.
struct Found {
  bool exists = false;
  mode_t type = 0;
  int error = 0;
  nlink_t links = 0;
};

Found Examine(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {true, st.st_mode & S_IFMT, 0, st.st_nlink};
  return {false, 0, errno, 0};
}

}  // namespace

Result<int> CreateFileNoFollow(const std::string& path, FileMode mode, FileAccess access,
                               ExistingFile existing) {
  int flags = (access == FileAccess::kReadWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW |
              O_NONBLOCK | O_CLOEXEC;
  if (existing == ExistingFile::kAppend) flags |= O_APPEND;
  // No O_TRUNC here: what is found is checked first, and only a regular file
  // is truncated. O_NONBLOCK keeps a FIFO without a reader from stalling the open.
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && Examine(path).type == S_IFLNK) {
      return std::unexpected(Errorf("open {}: symbolic link not followed", path));
    }
    if (err == ENXIO) return std::unexpected(Errorf("open {}: not a regular file", path));
    return std::unexpected(Error::FromErrno("open " + path, err));
  }
  auto fail = [&](Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("open {}: not a regular file", path));
  // A file with another name elsewhere (a hard link planted in a reused
  // folder) would receive the write under that name too.
  if (st.st_nlink > 1) return fail(Errorf("open {}: {}", path, kOtherLinks));
  if (existing == ExistingFile::kTruncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    return fail(Error::FromErrno("truncate " + path, errno));
  }
  if (::fcntl(fd, F_SETFL, flags & ~(O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC)) != 0) {
    return fail(Error::FromErrno("fcntl " + path, errno));
  }
  return fd;
}

Status MakeFolderNoFollow(const std::string& path, FileMode mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return std::unexpected(Error::FromErrno("mkdir " + path, err));
  Found found = Examine(path);
  if (found.type == S_IFDIR) return {};
  if (found.type == S_IFLNK) {
    return std::unexpected(Errorf("mkdir {}: symbolic link not followed", path));
  }
  if (!found.exists) return std::unexpected(Error::FromErrno("mkdir " + path, found.error));
  return std::unexpected(Errorf("mkdir {}: not a folder", path));
}

Status RefuseLink(const std::string& path) {
  Found found = Examine(path);
  if (!found.exists) {
    if (found.error == ENOENT) return {};
    return std::unexpected(Error::FromErrno("lstat " + path, found.error));
  }
  if (found.type == S_IFREG && found.links > 1)
    return std::unexpected(Errorf("{}: {}", path, kOtherLinks));
  if (found.type == S_IFREG) return {};
  if (found.type == S_IFLNK) return std::unexpected(Errorf("{}: symbolic link not followed", path));
  return std::unexpected(Errorf("{}: not a regular file", path));
}

}  // namespace support::paths
