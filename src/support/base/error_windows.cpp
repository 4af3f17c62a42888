#include <windows.h>

#include <cerrno>
#include <cstring>

#include "support/base/system_text.h"
#include "support/base/utf16.h"

// Codes newer than the headers of some toolchains.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif
#ifndef ERROR_DEVICE_HARDWARE_ERROR
#define ERROR_DEVICE_HARDWARE_ERROR 483L
#endif
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace support {

namespace {

// The errno value that means what Windows error `code` means, so that code
// deciding by sys_errno() decides alike on both systems; 0 when none does.
int ErrnoOfWin32(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
      return ENOSPC;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_DEVICE_HARDWARE_ERROR:
      return EIO;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_STOPPED_ON_SYMLINK:
      return ELOOP;
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    default:
      return 0;
  }
}

// FormatMessageW's text for `code` in the given language, without its line
// break and full stop; empty when the system has none.
std::string SystemText(unsigned long code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  Result<std::string> utf8 = Utf8FromWide(text);
  LocalFree(buffer);
  return utf8 ? *utf8 : std::string();
}

}  // namespace

namespace internal {

std::string ErrnoText(int errnum) {
  // The C runtime knows only the oldest values; the others read as the
  // Linux build's do.
  switch (errnum) {
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENOTSUP:
    case EOPNOTSUPP:
      return "Operation not supported";
    case ETIMEDOUT:
      return "Connection timed out";
    case ECONNREFUSED:
      return "Connection refused";
    case ECONNRESET:
      return "Connection reset by peer";
    case EOVERFLOW:
      return "Value too large for defined data type";
    case ECANCELED:
      return "Operation canceled";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    default:
      break;
  }
  char buffer[256];
  if (strerror_s(buffer, sizeof buffer, errnum) != 0) return fmt::format("error {}", errnum);
  return buffer;
}

}  // namespace internal

Error Error::FromWin32(std::string_view context, unsigned long code) {
  // English first, as the Linux build's texts are; the system's own language
  // where English is not installed.
  std::string text = SystemText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = SystemText(code, 0);
  if (text.empty()) text = fmt::format("system error {}", code);
  text = internal::LowerFirst(std::move(text));
  Error e(context.empty() ? text : fmt::format("{}: {}", context, text));
  e.win32_code_ = code;
  e.errno_ = ErrnoOfWin32(code);
  e.kind_ = internal::KindOfErrno(e.errno_);
  return e;
}

unsigned long Error::win32_code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->win32_code_ != 0) return e->win32_code_;
  }
  return 0;
}

}  // namespace support
