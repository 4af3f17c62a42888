// Writing to a file descriptor whole.
#pragma once

#include <string_view>

#include "support/base/error.h"

namespace support {

// WriteAll writes all of `data` to `fd`, retrying short writes and
// interrupted calls. Fails with "write <name>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace support
