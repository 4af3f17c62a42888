#include <cstring>

#include "support/base/system_text.h"

namespace support::internal {

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace support::internal
