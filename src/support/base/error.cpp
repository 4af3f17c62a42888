#include "support/base/error.h"

#include <cerrno>
#include <cstring>

namespace support {

Error Error::FromErrno(std::string_view context, int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string lower(text);
  // Host errors read in lower case, as in "no such file or directory".
  if (!lower.empty() && lower[0] >= 'A' && lower[0] <= 'Z' &&
      !(lower.size() > 1 && lower[1] >= 'A' && lower[1] <= 'Z')) {
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  }
  Error e(context.empty() ? lower : fmt::format("{}: {}", context, lower));
  e.errno_ = errnum;
  if (errnum == ENOENT) e.kind_ = ErrorKind::kNotFound;
  if (errnum == EACCES || errnum == EPERM) e.kind_ = ErrorKind::kPermissionDenied;
  if (errnum == ENOSPC || errnum == EDQUOT || errnum == EIO) e.kind_ = ErrorKind::kWriteRefused;
  if (errnum == EAGAIN) e.kind_ = ErrorKind::kWouldBlock;
  return e;
}

Error Wrap(Error cause, std::string_view context) {
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message), std::move(cause));
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::kOther) return e->kind_;
  }
  return ErrorKind::kOther;
}

bool HasKind(const Error& error, ErrorKind kind) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::WithKind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace support
