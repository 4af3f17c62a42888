/*
 * Implements descriptor ownership and the single-call reads and writes on POSIX calls. Failures
 * pass through one helper that words them and keeps the errno. Reads and writes interrupted before
 * moving data are repeated, while close is attempted once.
 */
#include "support/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace support {

namespace {

// `errnum` is taken by value, so building the context cannot disturb the errno being reported.
Error Failed(std::string_view operation, std::string_view name, int errnum) {
  std::string context(operation);
  if (!name.empty()) context.append(" ").append(name);
  return Error::FromErrno(context, errnum);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, moving an Fd onto itself would close the descriptor it should keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Status Fd::close(std::string_view name) {
  // Ownership ends before the close, so the destructor cannot later close a number the system may
  // have reused. A second close() finds -1 and reports EBADF.
  const int fd = release();
  if (fd < 0) return std::unexpected(Failed("close", name, EBADF));
  // No retry on EINTR: on Linux the descriptor is released either way.
  if (::close(fd) != 0) return std::unexpected(Failed("close", name, errno));
  return {};
}

Result<size_t> WriteSome(int fd, std::string_view data, std::string_view name) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // The count may be less than data.size(); the caller must advance by it.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(Failed("write", name, errno));
  }
}

Status WriteAllAt(int fd, std::string_view data, std::uint64_t offset, std::string_view name) {
  for (size_t done = 0; done < data.size();) {
    // Memory and file positions advance together: after 3 of 10 bytes at offset 100, the next call
    // writes 7 at 103.
    ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failed("write", name, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<char> buffer, std::string_view name) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(Failed("read", name, errno));
  }
}

// Starts the writing of dirty pages without waiting or committing metadata, so SyncFd is still
// needed for durability.
void StartWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status SyncFd(int fd, std::string_view name) {
  if (::fsync(fd) != 0) return std::unexpected(Failed("sync", name, errno));
  return {};
}

}  // namespace support
