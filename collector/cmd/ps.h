// The `ps` command: the running processes, from /proc, as one JSON array.
//
// Each process object has these keys, in this order, always present:
//   pid, uid, ppid, pgroup, psid, filename, priority, state, user_time,
//   kernel_time, path, context, previous_context, command_line, env, cwd
// "uid" is the real user id (0 when /proc/<pid>/status cannot be read) and
// "path" the target of /proc/<pid>/exe ("" when it cannot be read).
// Numbers are never negative, so the host can hold each as unsigned 32-bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// The fields of one /proc/<pid>/stat line that `ps` reports.
struct StatFields {
  std::string filename;  // field 2, parentheses included: "(Web Content)"
  std::string state;     // field 3, one character
  uint32_t ppid = 0;     // field 4
  uint32_t pgroup = 0;   // field 5
  uint32_t psid = 0;     // field 6
  // Field 18 (the kernel's priority relative to the real-time range) plus
  // 100: the kernel's own 0..139 scale, lower meaning more urgent; real-time
  // tasks no longer come out negative. Clamped to 0 for deadline tasks.
  uint32_t priority = 0;
  uint64_t user_ticks = 0;    // field 14, utime
  uint64_t kernel_ticks = 0;  // field 15, stime
};

// ParseStat reads a stat line. The command name may hold spaces and
// parentheses, so field 2 runs from the first "(" to the last ")" and the
// fields after it are counted from there. Returns nothing when the line has
// no such name. Numeric fields that are missing or malformed stay 0; values
// outside 0..UINT32_MAX are clamped into it.
std::optional<StatFields> ParseStat(std::string_view line);

// StatusUid returns the real user id of a /proc/<pid>/status text: the first
// value of its "Uid:" line. Nothing when there is no such line or its first
// value is not a decimal number within 0..UINT32_MAX.
std::optional<uint32_t> StatusUid(std::string_view status);

// CleanContext removes NUL and line-feed characters from both ends, then
// turns every remaining NUL into a space.
std::string CleanContext(std::string_view text);

// SplitNulList splits /proc cmdline/environ content at NUL bytes, trims white
// space around each part and drops blank parts; nothing when no part is left.
std::optional<std::vector<std::string>> SplitNulList(std::string_view content);

// ProcessArrayJson builds the whole listing for the /proc folder `proc_dir`
// (the compact array, or "null" when empty, without a line feed), with CPU
// times in whole seconds at `ticks_per_second`. Returns nothing, with errno
// set, when the folder cannot be listed.
std::optional<std::string> ProcessArrayJson(const std::string& proc_dir, long ticks_per_second);

// RunPs prints the listing of /proc and returns the exit status: 0, or 1 with
// the error on standard error when /proc cannot be listed.
int RunPs();

}  // namespace collector
