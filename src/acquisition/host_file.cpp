// HostFile on the support layer's descriptors.
#include "acquisition/host_file.h"
#include "support/paths/file_system.h"
#include "support/paths/no_follow.h"

#include <cerrno>

namespace tarnwick::acquisition {

using support::Error;

// Wraps a host descriptor and its path in one object, so that each operation can report errors
// under the path it was opened with. Create and OpenRead either return an open object or pass on
// the open error, so no HostFile starts without a descriptor. Write, Read and Sync first check
// that it is still held, then hand it to the support layer. ReadWholeFile runs the read side from
// open to end of file.
support::Result<std::unique_ptr<HostFile>> HostFile::Create(const std::string& path,
                                                            support::FileMode mode, Access access) {
  auto fd = support::paths::CreateFileNoFollow(path, mode,
                                               access == Access::kReadWrite
                                                   ? support::paths::FileAccess::kReadWrite
                                                   : support::paths::FileAccess::kWriteOnly);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<HostFile>(new HostFile(support::Fd(*fd), path));
}

support::Result<std::unique_ptr<HostFile>> HostFile::OpenRead(const std::string& path) {
  auto fd = support::paths::Open(path, support::paths::OpenFlags::kRead);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<HostFile>(new HostFile(std::move(*fd), path));
}

support::Status HostFile::Write(std::string_view data) {
  // Without a descriptor this fails as EBADF under the file's path, and the support layer never
  // gets a descriptor number to use.
  if (!fd_) return std::unexpected(Error::FromErrno("write " + path_, EBADF));
  return support::WriteAll(fd_.get(), data, path_);
}

support::Result<size_t> HostFile::Read(std::span<char> buffer) {
  if (!fd_) return std::unexpected(Error::FromErrno("read " + path_, EBADF));
  return support::ReadSome(fd_.get(), buffer, path_);
}

support::Status HostFile::Sync() {
  if (!fd_) return std::unexpected(Error::FromErrno("sync " + path_, EBADF));
  return support::SyncFd(fd_.get(), path_);
}

support::Status HostFile::Close() {
  return fd_.close(path_);
}

support::Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = HostFile::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  support::StringWriter content;
  char buffer[16 * 1024];
  // The buffer bounds one read, not the file: content grows until a read returns 0. An early
  // return still closes the file through its destructor.
  if (auto s = support::Copy(**file, content, buffer); !s) return std::unexpected(s.error());
  return std::move(content.text());
}

}  // namespace tarnwick::acquisition
