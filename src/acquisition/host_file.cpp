// POSIX implementation of HostFile.
#include "acquisition/host_file.h"
#include "support/base/fd.h"
#include "support/paths/no_follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::acquisition {

using support::Error;

support::Result<std::unique_ptr<HostFile>> HostFile::Create(const std::string& path, mode_t mode,
                                                            Access access) {
  auto fd = support::paths::CreateFileNoFollow(path, mode,
                                               access == Access::kReadWrite
                                                   ? support::paths::FileAccess::kReadWrite
                                                   : support::paths::FileAccess::kWriteOnly);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<HostFile>(new HostFile(*fd, path));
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

support::Status HostFile::Sync() {
  if (fd_ < 0) return std::unexpected(Error::FromErrno("sync " + path_, EBADF));
  if (::fsync(fd_) != 0) return std::unexpected(Error::FromErrno("sync " + path_, errno));
  return {};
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
  support::StringWriter content;
  char buffer[16 * 1024];
  if (auto s = support::Copy(**file, content, buffer); !s) return std::unexpected(s.error());
  return std::move(content.text());
}

}  // namespace tarnwick::acquisition
