// `ps`: one pass over /proc.
#include "cmd/ps.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "lib/json_writer.h"
#include "lib/sys.h"

namespace collector {
namespace {

// Held in 64 bits so that wider values can be compared with it before they are narrowed.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// The n-th space-separated field of `rest` (counted from 0), or empty.
std::string_view FieldAt(std::string_view rest, size_t n) {
  // Each single space ends a field, so two in a row enclose an empty one. In "S 1 42", field 1
  // starts at offset 2 and is "1".
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t space = rest.find(' ', start);
    if (space == std::string_view::npos) return {};
    start = space + 1;
  }
  const size_t end = rest.find(' ', start);
  return rest.substr(start, end == std::string_view::npos ? rest.size() - start : end - start);
}

// A decimal integer field, or 0 when it is not one.
int64_t SignedField(std::string_view field) {
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field has to be a number: "12x" gives 0, and so does a value too large for 64 bits.
  if (ec != std::errc() || ptr != field.data() + field.size()) return 0;
  return value;
}

uint64_t UnsignedField(std::string_view field) {
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Too large a number saturates here instead of becoming 0, so the callers' clamping still ends
  // at the 32-bit maximum.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || ptr != field.data() + field.size()) return 0;
  return value;
}

uint32_t ClampU32(int64_t value) {
  // Negative values must be gone before the cast below, which would turn -1 into a huge unsigned
  // number.
  if (value < 0) return 0;
  return static_cast<uint64_t>(value) > kMaxU32 ? static_cast<uint32_t>(kMaxU32)
                                                : static_cast<uint32_t>(value);
}

uint32_t Seconds(uint64_t ticks, long ticks_per_second) {
  // sysconf returns -1 on failure; 100 ticks per second then stands in, which also rules out a
  // division by zero. Part seconds are dropped: 250 ticks at 100 give 2.
  const uint64_t rate = ticks_per_second > 0 ? static_cast<uint64_t>(ticks_per_second) : 100;
  const uint64_t seconds = ticks / rate;
  return seconds > kMaxU32 ? static_cast<uint32_t>(kMaxU32) : static_cast<uint32_t>(seconds);
}

bool IsDecimal(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes null both for a file that could not be read and for one with nothing but blanks and NULs,
// so an empty array is never written.
void StringListOrNull(JsonWriter& json, const std::optional<std::string>& content) {
  std::optional<std::vector<std::string>> parts;
  if (content) parts = SplitNulList(*content);
  if (!parts) {
    json.Null();
    return;
  }
  json.BeginArray();
  for (const std::string& part : *parts) json.String(part);
  json.EndArray();
}

// A process can exit or deny access between any two reads, so each file is optional: a missing one
// leaves its own fields at 0, empty or null and the object is still written with every key.
void WriteProcess(JsonWriter& json, const std::string& dir, std::string_view pid,
                  long ticks_per_second) {
  const std::string base = dir + "/";
  const auto read = [&](const char* leaf) { return ReadFile((base + leaf).c_str()); };

  StatFields stat;
  if (const std::optional<std::string> line = read("stat")) {
    if (std::optional<StatFields> parsed = ParseStat(*line)) stat = std::move(*parsed);
  }
  const std::optional<std::string> current = read("attr/current");
  const std::optional<std::string> previous = read("attr/prev");
  const std::optional<std::string> cwd = ReadLink((base + "cwd").c_str());
  const std::optional<std::string> exe = ReadLink((base + "exe").c_str());
  std::optional<uint32_t> uid;
  if (const std::optional<std::string> status = read("status")) uid = StatusUid(*status);

  json.BeginObject();
  json.Key("pid");
  // The directory name supplies the pid, so it is there even when stat can't be read.
  json.Uint(std::min(UnsignedField(pid), kMaxU32));
  json.Key("uid");
  json.Uint(uid.value_or(0));
  json.Key("ppid");
  json.Uint(stat.ppid);
  json.Key("pgroup");
  json.Uint(stat.pgroup);
  json.Key("psid");
  json.Uint(stat.psid);
  json.Key("filename");
  json.String(stat.filename);
  json.Key("priority");
  json.Uint(stat.priority);
  json.Key("state");
  json.String(stat.state);
  json.Key("user_time");
  json.Uint(Seconds(stat.user_ticks, ticks_per_second));
  json.Key("kernel_time");
  json.Uint(Seconds(stat.kernel_ticks, ticks_per_second));
  json.Key("path");
  json.String(exe ? *exe : std::string());
  json.Key("context");
  json.String(current ? CleanContext(*current) : std::string());
  json.Key("previous_context");
  json.String(previous ? CleanContext(*previous) : std::string());
  json.Key("command_line");
  StringListOrNull(json, read("cmdline"));
  json.Key("env");
  StringListOrNull(json, read("environ"));
  json.Key("cwd");
  json.String(cwd ? *cwd : std::string());
  json.EndObject();
}

}  // namespace

std::optional<StatFields> ParseStat(std::string_view line) {
  // The name between the parentheses may itself hold spaces and parentheses, hence the first '('
  // and the last ')'. From "12 (a) b) S 1" the name is "(a) b)", stored with its outer
  // parentheses, and the fields start at "S".
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  StatFields f;
  f.filename = std::string(line.substr(open, close - open + 1));
  // After ") " come field 3 (state), field 4 (ppid), ... : field k is at
  // index k - 3 of the rest.
  std::string_view rest = line.substr(close + 1);
  // Left in place, this space would make an empty field 0 and shift every later field by one.
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  // Takes field numbers counted from 1 over the whole line; `k` must be at least 3 or the unsigned
  // subtraction wraps.
  const auto field = [&](size_t k) { return FieldAt(rest, k - 3); };
  f.state = std::string(field(3).substr(0, 1));
  f.ppid = ClampU32(SignedField(field(4)));
  f.pgroup = ClampU32(SignedField(field(5)));
  f.psid = ClampU32(SignedField(field(6)));
  f.user_ticks = UnsignedField(field(14));
  f.kernel_ticks = UnsignedField(field(15));
  const std::string_view priority = field(18);
  // Shifts the kernel's signed priority up by 100: 20 becomes 120, -2 becomes 98, and anything
  // below -100 is clamped to 0. The separate test keeps a missing field at 0 instead of 100.
  f.priority = priority.empty() ? 0 : ClampU32(SignedField(priority) + 100);
  return f;
}

std::optional<uint32_t> StatusUid(std::string_view status) {
  constexpr std::string_view kKey = "Uid:";
  // Matches the key only at the start of a line, so the same letters inside another value are not
  // taken for it.
  size_t at = status.starts_with(kKey) ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  // A match further down begins at the newline, which the extra 1 skips. Only the first number
  // after the key is read, the real user id: "Uid:\t10123\t0" gives 10123.
  std::string_view rest = status.substr(at == 0 ? kKey.size() : at + 1 + kKey.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  uint32_t uid = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  // Also refuses a number that doesn't fit in 32 bits.
  if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
  // The value must end where its field does; "12ab" is no user id.
  if (ptr != rest.data() + rest.size() && *ptr != '\t' && *ptr != ' ' && *ptr != '\n') {
    return std::nullopt;
  }
  return uid;
}

// Strips NULs and newlines from both ends first, so only NULs inside the text turn into spaces:
// "a\0b\0\n" becomes "a b".
std::string CleanContext(std::string_view text) {
  const auto trimmed = [](char c) { return c == '\0' || c == '\n'; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

// Trims each part and drops the empty ones, so "ls\0 -l \0\0" gives "ls" and "-l", and an empty
// argument leaves no trace. Returns nothing when no part is left.
std::optional<std::vector<std::string>> SplitNulList(std::string_view content) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string> parts;
  size_t i = 0;
  // Reaching the size itself is allowed: after a final NUL it yields one empty part, which is
  // dropped, and the next step ends the loop.
  while (i <= content.size()) {
    size_t j = content.find('\0', i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view part = content.substr(i, j - i);
    while (!part.empty() && space(part.front())) part.remove_prefix(1);
    while (!part.empty() && space(part.back())) part.remove_suffix(1);
    if (!part.empty()) parts.emplace_back(part);
    i = j + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// On failure returns nothing and leaves the reason in errno for RunPs to print. A folder without
// any process gives the text "null", not an empty array.
std::optional<std::string> ProcessArrayJson(const std::string& proc_dir, long ticks_per_second) {
  DIR* dir = ::opendir(proc_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  JsonWriter json;
  json.BeginArray();
  bool any = false;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    // Some filesystems don't report entry types, so an unknown type is accepted and the numeric
    // name decides.
    if ((d->d_type == DT_DIR || d->d_type == DT_UNKNOWN) && IsDecimal(name)) {
      WriteProcess(json, proc_dir + "/" + std::string(name), name, ticks_per_second);
      any = true;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    // WriteProcess may have set it, so it is cleared before each call.
    errno = 0;
  }
  // Saved first because closedir may change errno.
  const int read_errno = errno;
  ::closedir(dir);
  // A listing cut short by a read error is discarded whole, not passed off as complete.
  if (read_errno != 0) {
    errno = read_errno;
    return std::nullopt;
  }
  json.EndArray();
  if (!any) return std::string("null");
  return std::move(json.text());
}

int RunPs() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::optional<std::string> listing = ProcessArrayJson("/proc", ticks);
  if (!listing) {
    const std::string message = std::string("Error: open /proc: ") + ::strerror(errno) + "\n";
    WriteAll(STDERR_FILENO, message);
    return 1;
  }
  // Nothing is written to standard output until the whole listing has been built, so a failed pass
  // leaves it empty.
  listing->push_back('\n');
  return WriteAll(STDOUT_FILENO, *listing) ? 0 : 1;
}

}  // namespace collector
