/*
 * Builds errors from system codes and answers questions about a chain of wrapped ones. A code
 * becomes text, a kind and a stored errno when the error is made; wrapping adds a new outer error
 * whose own kind and errno stay unset. The lookups therefore walk from the outermost error inward
 * through cause().
 */
#include "support/base/error.h"

#include <cerrno>

#include "support/base/system_text.h"

namespace support {

namespace internal {

std::string LowerFirst(std::string text) {
  // A second capital marks an acronym, so "No such file" becomes "no such file" while "IO failure"
  // stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ErrorKind KindOfErrno(int errnum) {
  if (errnum == ENOENT) return ErrorKind::kNotFound;
  if (errnum == ELOOP) return ErrorKind::kIsLink;
  if (errnum == ENOTDIR) return ErrorKind::kNotAFolder;
  if (errnum == ENOTEMPTY) return ErrorKind::kNotEmpty;
  if (errnum == EACCES || errnum == EPERM) return ErrorKind::kPermissionDenied;
  if (errnum == ENOSPC || errnum == EIO) return ErrorKind::kWriteRefused;
  if (errnum == EAGAIN) return ErrorKind::kWouldBlock;
#ifdef EDQUOT
  if (errnum == EDQUOT) return ErrorKind::kWriteRefused;
#endif
  return ErrorKind::kOther;
}

}  // namespace internal

Error Error::FromErrno(std::string_view context, int errnum) {
  const std::string lower = internal::LowerFirst(internal::ErrnoText(errnum));
  Error e(context.empty() ? lower : fmt::format("{}: {}", context, lower));
  e.errno_ = errnum;
  e.kind_ = internal::KindOfErrno(errnum);
  return e;
}

Error Error::FromErrorCode(std::string_view context, const std::error_code& ec) {
#ifdef _WIN32
  // Values of the system category are Windows codes here, not errno values, so they need their own
  // translation.
  if (ec.category() == std::system_category()) {
    return FromWin32(context, static_cast<unsigned long>(ec.value()));
  }
#endif
  return FromErrno(context, ec.value());
}

Error Wrap(Error cause, std::string_view context) {
  // The message must be built before the next line moves `cause` away.
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message), std::move(cause));
}

ErrorKind Error::kind() const {
  // The outermost kind other than kOther wins, so one set by WithKind hides those beneath it.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::kOther) return e->kind_;
  }
  return ErrorKind::kOther;
}

bool HasKind(const Error& error, ErrorKind kind) {
  // Unlike kind(), this looks past the first kind found, so a hidden inner one still matches.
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
