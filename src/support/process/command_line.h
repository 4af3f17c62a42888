// The one command line a Windows program receives instead of an argument
// vector, built so that the program's C runtime (and CommandLineToArgvW)
// splits it back into exactly the arguments given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

namespace support::process {

// WindowsCommandLine joins `program` and `args` with spaces. The program
// comes first, in quotes (its rules know no escapes, so it may hold no
// quote). An argument goes as it is when it is not empty and holds no space,
// tab, line feed, vertical tab or quote; otherwise in quotes, with each quote
// escaped by a backslash and the backslashes before a quote or before the
// closing quote doubled. Fails, as an invalid argument (EINVAL) naming the
// program, for a quote in the program or a NUL byte anywhere: no command
// line can carry them.
Result<std::string> WindowsCommandLine(std::string_view program,
                                       const std::vector<std::string>& args);

}  // namespace support::process
