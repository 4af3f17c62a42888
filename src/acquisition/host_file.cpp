// POSIX implementation of HostFile.
#include "acquisition/host_file.h"
#include "support/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::acquisition {

using support::Error;

support::Result<std::unique_ptr<HostFile>> HostFile::Create(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  return std::unique_ptr<HostFile>(new HostFile(fd, path));
}

support::Result<std::unique_ptr<HostFile>> HostFile::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  return std::unique_ptr<HostFile>(new HostFile(fd, path));
}

HostFile::~HostFile() {
  if (fd_ >= 0) ::close(fd_);
}

support::Status HostFile::Write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(Error::FromErrno("write " + path_, EBADF));
  return support::WriteAll(fd_, data, path_);
}

support::Result<size_t> HostFile::Read(std::span<char> buffer) {
  if (fd_ < 0) return std::unexpected(Error::FromErrno("read " + path_, EBADF));
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::FromErrno("read " + path_, errno));
  }
}

support::Status HostFile::Close() {
  if (fd_ < 0) return std::unexpected(Error::FromErrno("close " + path_, EBADF));
  int fd = fd_;
  fd_ = -1;
  // No retry on EINTR: on Linux the descriptor is released either way.
  if (::close(fd) != 0) return std::unexpected(Error::FromErrno("close " + path_, errno));
  return {};
}

support::Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = HostFile::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    auto n = (*file)->Read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return content;
}

}  // namespace tarnwick::acquisition
