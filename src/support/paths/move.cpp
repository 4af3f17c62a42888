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

// Closes a descriptor when it goes out of scope.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error Errno(std::string_view operation, const std::string& path) {
  return Error::FromErrno(std::string(operation) + " " + path, errno);
}

// CopyInto copies everything of `in` to `out`, then flushes `out`.
Status CopyInto(int in, const std::string& from, int out, const std::string& temp) {
  std::string buffer(kCopyChunkBytes, '\0');
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Errno("read", from));
    if (n == 0) break;
    if (auto w = WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)), temp); !w) {
      return w;
    }
  }
  if (::fsync(out) != 0) return std::unexpected(Errno("sync", temp));
  return {};
}

}  // namespace

Status MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno == EXDEV) return MoveFileByCopy(from, to);
  return std::unexpected(Error::FromErrno("rename " + from + " " + to, errno));
}

Status MoveFileByCopy(const std::string& from, const std::string& to) {
  ScopedFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return std::unexpected(Errno("open", from));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(Errno("stat", from));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::FromErrno("open " + from, EINVAL));

  // A fresh name beside the target: O_EXCL with O_NOFOLLOW never reuses or
  // follows anything already there.
  std::string temp;
  ScopedFd out;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && out.fd < 0; ++attempt) {
    temp = to + ".partial-" + std::to_string(random());
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 07777);
    if (out.fd < 0 && errno != EEXIST) return std::unexpected(Errno("open", temp));
  }
  if (out.fd < 0) return std::unexpected(Errno("open", temp));

  Status copied = CopyInto(in.fd, from, out.fd, temp);
  if (copied && ::fchmod(out.fd, st.st_mode & 07777) != 0)
    copied = std::unexpected(Errno("chmod", temp));
  if (copied) {
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) copied = std::unexpected(Errno("close", temp));
  }
  if (copied && ::rename(temp.c_str(), to.c_str()) != 0) {
    copied = std::unexpected(Error::FromErrno("rename " + temp + " " + to, errno));
  }
  if (!copied) {
    ::unlink(temp.c_str());  // only ever our own partial copy
    return copied;
  }
  // The new name must be on disk before the only other copy goes.
  ScopedFd folder{::open(Folder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return std::unexpected(Errno("open", Folder(to)));
  if (::fsync(folder.fd) != 0) return std::unexpected(Errno("sync", Folder(to)));
  if (::unlink(from.c_str()) != 0) return std::unexpected(Errno("remove", from));
  return {};
}

}  // namespace support::paths
