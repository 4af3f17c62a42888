#include "support/base/error.h"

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
  return e;
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace support
