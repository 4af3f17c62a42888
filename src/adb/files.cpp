// Remote file listing: run the phone's find and read what it prints.
#include "adb/files.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "support/base/quote.h"
#include "support/base/strings.h"

namespace tarnwick::adb {

namespace {

// Calls `each` with every "\n"-separated line of `text`, the last one too.
template <typename Each>
void ForEachLine(std::string_view text, Each&& each) {
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      each(text.substr(pos));
      return;
    }
    each(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer that fills the whole field.
std::optional<int64_t> ParseInt64(std::string_view field) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number, truncated toward zero. The plain form
// (digits, a point, digits) is cut at the point instead of going through a
// double: 1700000000.9999999999 is 1700000000, not the 1700000001 the
// nearest double would give.
std::optional<int64_t> ParseTruncatedSeconds(std::string_view field) {
  std::string_view digits = field;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    digits.remove_prefix(1);
  }
  const size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  if (AllDigits(whole) && AllDigits(fraction) && !(whole.empty() && fraction.empty())) {
    if (whole.empty()) return 0;
    const std::optional<int64_t> magnitude = ParseInt64(whole);
    if (!magnitude) return std::nullopt;  // beyond 64 bits
    return negative ? -*magnitude : *magnitude;
  }
  // Other spellings (1.7e9, inf, nan): through a double, finite values in range only.
  double value = 0;
  const char* first = field.data();
  if (!field.empty() && field.front() == '+') ++first;
  const auto [end, ec] = std::from_chars(first, field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  value = std::trunc(value);
  if (!std::isfinite(value) || value < -9.2233720368547758e18 || value >= 9.2233720368547758e18) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

// Runs a listing command and hands its output to `parse`; a failed command
// yields no records.
template <typename Parse>
support::Status RunListing(const ADB& adb, const std::vector<std::string>& words,
                           const FileSink& sink, Parse parse) {
  const CommandOutput out = adb.Shell(words);
  if (!out.ok()) return out.status;
  parse(out.text, sink);
  return {};
}

support::Result<std::vector<FileInfo>> Collect(
    const std::function<support::Status(const FileSink&)>& list) {
  std::vector<FileInfo> records;
  if (support::Status listed = list([&](const FileInfo& f) { records.push_back(f); }); !listed) {
    return std::unexpected(listed.error());
  }
  return records;
}

std::vector<std::string> FindFullWords(const std::string& path) {
  return {"find",    support::ShellQuote(path),      "-type", "f",
          "-printf", std::string(kFindPrintfFormat), "2>",    "/dev/null"};
}

std::vector<std::string> FindLimitedWords(const std::string& path) {
  return {"find", support::ShellQuote(path), "-type", "f", "2>", "/dev/null"};
}

}  // namespace

std::vector<std::string> ParseListFilesOutput(std::string_view text) {
  std::vector<std::string> paths;
  if (text.empty()) return paths;
  ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("find:")) paths.emplace_back(line);
  });
  return paths;
}

bool ParseFindFullLine(std::string_view line, FileInfo& record) {
  // Five fields, then the path: the rest of the line, white space and all.
  const std::vector<std::string_view> fields = support::Fields(line, 6);
  if (fields.size() < 6) return false;
  // assign() keeps the strings' buffers when the record is reused.
  record.ModifiedTime = ParseTruncatedSeconds(fields[0]).value_or(0);
  record.Mode.assign(fields[1]);
  record.Size = ParseInt64(fields[2]).value_or(0);
  record.UserName.assign(fields[3]);
  record.GroupName.assign(fields[4]);
  record.Path.assign(fields[5]);
  return true;
}

std::optional<FileInfo> ParseFindFullLine(std::string_view line) {
  FileInfo record;
  if (!ParseFindFullLine(line, record)) return std::nullopt;
  return record;
}

void ParseFindFullOutput(std::string_view text, const FileSink& sink) {
  // One record for every line: the fields a line fills are the same each time.
  FileInfo record;
  ForEachLine(text, [&](std::string_view line) {
    if (ParseFindFullLine(line, record)) sink(record);
  });
}

void ParseFindLimitedOutput(std::string_view text, const FileSink& sink) {
  FileInfo record;
  ForEachLine(text, [&](std::string_view line) {
    if (line.empty()) return;
    record.Path.assign(line);
    sink(record);
  });
}

support::Result<std::vector<std::string>> ADB::ListFiles(const std::string& path) const {
  // The status is not looked at: find ends with a non-zero status whenever one
  // folder below `path` cannot be read, and what it did print still counts.
  const CommandOutput out = Shell({"find", support::ShellQuote(path), "2>", "/dev/null"});
  return ParseListFilesOutput(out.text);
}

support::Status ADB::FindFullCommand(const std::string& path, const FileSink& sink) const {
  return RunListing(*this, FindFullWords(path), sink, ParseFindFullOutput);
}

support::Result<std::vector<FileInfo>> ADB::FindFullCommand(const std::string& path) const {
  return Collect([&](const FileSink& sink) { return FindFullCommand(path, sink); });
}

support::Status ADB::FindLimitedCommand(const std::string& path, const FileSink& sink) const {
  return RunListing(*this, FindLimitedWords(path), sink, ParseFindLimitedOutput);
}

support::Result<std::vector<FileInfo>> ADB::FindLimitedCommand(const std::string& path) const {
  return Collect([&](const FileSink& sink) { return FindLimitedCommand(path, sink); });
}

}  // namespace tarnwick::adb
