// The one error type of the program, and Result<T> built on std::expected.
//
// An Error carries its message and, optionally, the error it wraps. Wrapping
// keeps the lower error reachable (cause()), so callers can still test what
// went wrong underneath while the message gains context. Messages are never
// rewritten: context is added by building a new Error around the old one.
//
// An error may also carry a kind, set where it is made, so that callers
// decide by what happened (kind()) and never by matching message text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace support {

// What went wrong, where a caller decides by it. Only kinds that some code
// acts on are listed; everything else is kOther.
enum class ErrorKind {
  kOther,
  // Nothing is at the path (ENOENT).
  kNotFound,
  // A symbolic link stands where none is followed (a name opened without
  // following links), or too many links were met on the way (ELOOP).
  kIsLink,
  // A part of the path that must be a folder is something else (ENOTDIR).
  kNotAFolder,
  // The folder to be removed still holds something (ENOTEMPTY, or EEXIST
  // where removing a folder reports it so).
  kNotEmpty,
  // The host refused access (EACCES, EPERM), or the phone said "Permission denied".
  kPermissionDenied,
  // adb reported the phone gone (no device, offline, unauthorized).
  kPhoneLost,
  // A time or size limit ended the work before it was done.
  kLimitReached,
  // A child printed nothing for as long as it was allowed to stay silent.
  kNoOutput,
  // The source is nothing that can be copied (a FIFO, a socket) and was skipped.
  kSkipped,
  // A stream of a known format ended before its end (a cut file).
  kTruncated,
  // Data failed its authentication or integrity check, or breaks its format.
  kCorrupt,
  // No given key opens the encrypted data.
  kWrongKey,
  // The storage written to refused the bytes (ENOSPC, EDQUOT, EIO): a full
  // or failing disk, not a fault of the data.
  kWriteRefused,
  // A non-blocking descriptor has nothing to give or take yet (EAGAIN).
  kWouldBlock,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}
  // A new error whose message is `message` (which normally already contains
  // cause.message()) and which keeps `cause` reachable.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error from a failed system call: "<context>: <strerror(errnum)>", the
  // way host errors read ("open /x: no such file or directory"). The errno
  // value stays available through sys_errno(); ENOENT gives kNotFound, ELOOP
  // kIsLink, ENOTDIR kNotAFolder, ENOTEMPTY kNotEmpty, EACCES and EPERM
  // kPermissionDenied, ENOSPC, EDQUOT and EIO kWriteRefused, EAGAIN
  // kWouldBlock.
  static Error FromErrno(std::string_view context, int errnum);
  // An error that a standard library call reported through `ec`, read as
  // FromErrno's (and, on Windows, a system code as FromWin32's), with the
  // same kinds.
  static Error FromErrorCode(std::string_view context, const std::error_code& ec);
#ifdef _WIN32
  // An error from a failed Windows call: "<context>: <FormatMessage text>",
  // in lower case and without its full stop, the way host errors read. The
  // code stays available through win32_code(), and sys_errno() gives the
  // errno that means the same (ERROR_FILE_NOT_FOUND is ENOENT), so that
  // callers decide alike on both systems. The kinds follow that errno:
  // ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND give kNotFound,
  // ERROR_STOPPED_ON_SYMLINK kIsLink, ERROR_DIRECTORY kNotAFolder,
  // ERROR_DIR_NOT_EMPTY kNotEmpty, ERROR_ACCESS_DENIED and
  // ERROR_SHARING_VIOLATION kPermissionDenied, ERROR_DISK_FULL and
  // ERROR_HANDLE_DISK_FULL kWriteRefused.
  static Error FromWin32(std::string_view context, unsigned long code);
#endif

  const std::string& message() const {
    return message_;
  }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* cause() const {
    return cause_.get();
  }
  // errno of the system call this error (or any error it wraps) came from; 0 if none.
  int sys_errno() const;
#ifdef _WIN32
  // The Windows error code of the call this error (or any error it wraps)
  // came from; 0 if none.
  unsigned long win32_code() const;
#endif
  // The kind of this error or, when it has none (kOther), of the nearest
  // error it wraps that has one.
  ErrorKind kind() const;
  // The same error with its own kind set to `kind`.
  Error WithKind(ErrorKind kind) &&;

 private:
  friend bool HasKind(const Error& error, ErrorKind kind);

  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
#ifdef _WIN32
  unsigned long win32_code_ = 0;
#endif
  ErrorKind kind_ = ErrorKind::kOther;
};

// HasKind tells whether `error` or any error it wraps is of `kind`.
bool HasKind(const Error& error, ErrorKind kind);

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Errorf("serial {} not found in the device list", s): a new error from a fmt format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap(cause, "failed to use the adb executable"): "<context>: <cause's
// message>", keeping `cause` (and its kind) reachable.
Error Wrap(Error cause, std::string_view context);

// Wrapf(cause, "{} (was {})", ...): error wrapping with a message of any
// shape, for the messages that the cause does not end; the message is made
// here and `cause` stays reachable.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace support

// An Error formats as its message, so it can stand in any "{}".
template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
  auto format(const support::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
