#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support/base/fd.h"
#include "support/base/win32.h"

namespace support {

namespace {

// One call moves at most this much: ReadFile and WriteFile take a DWORD.
constexpr size_t kMaxCall = 1 << 30;

Error FailedOn(std::string_view operation, std::string_view name, DWORD code) {
  std::string context(operation);
  if (!name.empty()) context.append(" ").append(name);
  return Error::FromWin32(context, code);
}

// A descriptor that is not open reads as it does on Linux.
Error BadFd(std::string_view operation, std::string_view name) {
  std::string context(operation);
  if (!name.empty()) context.append(" ").append(name);
  return Error::FromErrno(context, EBADF);
}

}  // namespace

namespace win32 {

HANDLE HandleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

Result<Fd> AdoptHandle(HANDLE handle, std::string_view context) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return std::unexpected(Error::FromErrno(context, EMFILE));
  }
  return Fd(fd);
}

}  // namespace win32

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::_close(fd_);
}

Status Fd::close(std::string_view name) {
  const int fd = release();
  if (fd < 0)
    return std::unexpected(Error::FromErrno(
        name.empty() ? std::string("close") : fmt::format("close {}", name), EBADF));
  // _close closes the HANDLE; its failure is the handle's.
  const HANDLE handle = win32::HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    ::_close(fd);
    return std::unexpected(BadFd("close", name));
  }
  if (::_close(fd) != 0) return std::unexpected(FailedOn("close", name, GetLastError()));
  return {};
}

Result<size_t> WriteSome(int fd, std::string_view data, std::string_view name) {
  const HANDLE handle = win32::HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(BadFd("write", name));
  }
  DWORD written = 0;
  const DWORD length = static_cast<DWORD>(std::min(data.size(), kMaxCall));
  if (!WriteFile(handle, data.data(), length, &written, nullptr)) {
    return std::unexpected(FailedOn("write", name, GetLastError()));
  }
  return static_cast<size_t>(written);
}

Status WriteAllAt(int fd, std::string_view data, std::uint64_t offset, std::string_view name) {
  const HANDLE handle = win32::HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(BadFd("write", name));
  }
  // A write at an offset moves the file position of a synchronous handle;
  // put it back, as pwrite leaves it alone.
  LARGE_INTEGER position{};
  const LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) {
    return std::unexpected(FailedOn("write", name, GetLastError()));
  }
  for (size_t done = 0; done < data.size();) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD written = 0;
    const DWORD length = static_cast<DWORD>(std::min(data.size() - done, kMaxCall));
    if (!WriteFile(handle, data.data() + done, length, &written, &at)) {
      const DWORD code = GetLastError();
      SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
      return std::unexpected(FailedOn("write", name, code));
    }
    done += written;
  }
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
    return std::unexpected(FailedOn("write", name, GetLastError()));
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<char> buffer, std::string_view name) {
  const HANDLE handle = win32::HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(BadFd("read", name));
  }
  DWORD read = 0;
  const DWORD length = static_cast<DWORD>(std::min(buffer.size(), kMaxCall));
  if (!ReadFile(handle, buffer.data(), length, &read, nullptr)) {
    const DWORD code = GetLastError();
    // The writer of a pipe closed its end: the end of the data, as on Linux.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(FailedOn("read", name, code));
  }
  return static_cast<size_t>(read);
}

// Windows has no hint of this kind that a program can give; the sync at the
// end does all the work.
void StartWriteback(int, std::uint64_t, std::uint64_t) {}

Status SyncFd(int fd, std::string_view name) {
  const HANDLE handle = win32::HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(BadFd("sync", name));
  }
  // A folder's names are in the file system's journal already; only files
  // hold data to flush (and a folder handle cannot be flushed without write access).
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }
  if (!FlushFileBuffers(handle)) return std::unexpected(FailedOn("sync", name, GetLastError()));
  return {};
}

}  // namespace support
