// The host's own text for a system error, for Error::FromErrno.
#pragma once

#include <string>

#include "support/base/error.h"

namespace support::internal {

// The text of errno value `errnum` as the C library gives it ("No such file
// or directory"). One definition per system.
std::string ErrnoText(int errnum);

// `text` with its first letter in lower case, unless it starts a word in
// capitals ("No such file" -> "no such file", "EOF" stays): host errors read
// in lower case, as in "open /x: no such file or directory".
std::string LowerFirst(std::string text);

// The kind an error of errno value `errnum` has: ENOENT kNotFound, EACCES and
// EPERM kPermissionDenied, ENOSPC, EDQUOT and EIO kWriteRefused.
ErrorKind KindOfErrno(int errnum);

}  // namespace support::internal
