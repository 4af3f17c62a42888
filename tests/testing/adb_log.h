// The phone simulator's record of the adb invocations it saw
// (TARNWICK_SIM_LOG): one JSON line {"argv": [...], "cwd": "..."} per run of
// the stand-in adb, argv without the program name, bytes that are not UTF-8
// replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

using Argv = std::vector<std::string>;

struct AdbCall {
  Argv argv;
  std::string cwd;  // the working folder adb ran in
};

// Every invocation recorded in `log`, in order; none when the file is
// missing. A line that is not such a record fails the calling test.
std::vector<AdbCall> ReadAdbLog(const std::filesystem::path& log);
// The argument vectors of ReadAdbLog(log).
std::vector<Argv> ReadAdbCalls(const std::filesystem::path& log);
// Whether one of `calls` is exactly `argv`.
bool Called(const std::vector<AdbCall>& calls, const Argv& argv);
bool Called(const std::vector<Argv>& calls, const Argv& argv);

}  // namespace testing_support
