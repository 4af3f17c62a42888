// The collector bridge: install, run and decode the on-device collector.
#include "adb/collector.h"

#include <simdjson.h>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <span>
#include <variant>

#include "adb/carried_collector.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/base/write_file.h"
#include "support/paths/file_system.h"

namespace tarnwick::adb {

using support::Errorf;
using support::Result;
using support::Status;
namespace dom = simdjson::dom;

namespace {

// --- decoding --------------------------------------------------------------

// JSON null leaves a field as it is, as for every other decoder of these
// records; any other value must have the field's type and fit its range.
bool Assign(std::string& out, dom::element v) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool Assign(int64_t& out, dom::element v) {
  if (v.is_null()) return true;
  // Only integer literals: 1.0 or 1e3 are numbers of another type.
  if (v.type() != dom::element_type::INT64) return false;
  out = int64_t(v);
  return true;
}

bool Assign(uint32_t& out, dom::element v) {
  if (v.is_null()) return true;
  uint64_t u = 0;
  if (v.type() == dom::element_type::INT64) {
    const int64_t i = int64_t(v);
    if (i < 0) return false;
    u = static_cast<uint64_t>(i);
  } else if (v.type() == dom::element_type::UINT64) {
    u = uint64_t(v);
  } else {
    return false;
  }
  if (u > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(u);
  return true;
}

bool Assign(std::optional<std::vector<std::string>>& out, dom::element v) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  std::vector<std::string> items;
  for (dom::element item : array) {
    std::string text;
    if (!Assign(text, item)) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

template <typename Record>
using FieldOf = std::variant<std::string Record::*, int64_t Record::*, uint32_t Record::*,
                             std::optional<std::vector<std::string>> Record::*>;

template <typename Record>
struct Rule {
  std::string_view key;
  FieldOf<Record> field;
};

// In the order the collector writes the keys (see DecodeObject), not the
// record's field order.
const Rule<FileInfo> kFileRules[] = {
    {"path", &FileInfo::Path},
    {"size", &FileInfo::Size},
    {"mode", &FileInfo::Mode},
    {"user_id", &FileInfo::UserId},
    {"group_id", &FileInfo::GroupId},
    {"changed_time", &FileInfo::ChangeTime},
    {"modified_time", &FileInfo::ModifiedTime},
    {"access_time", &FileInfo::AccessTime},
    {"error", &FileInfo::Error},
    {"context", &FileInfo::Context},
    {"md5", &FileInfo::MD5},
    {"sha1", &FileInfo::SHA1},
    {"sha256", &FileInfo::SHA256},
    {"sha512", &FileInfo::SHA512},
    {"user_name", &FileInfo::UserName},
    {"group_name", &FileInfo::GroupName},
};

const Rule<ProcessInfo> kProcessRules[] = {
    {"pid", &ProcessInfo::Pid},
    {"uid", &ProcessInfo::Uid},
    {"ppid", &ProcessInfo::Ppid},
    {"pgroup", &ProcessInfo::Pgroup},
    {"psid", &ProcessInfo::Psid},
    {"filename", &ProcessInfo::Filename},
    {"priority", &ProcessInfo::Priority},
    {"state", &ProcessInfo::State},
    {"user_time", &ProcessInfo::UserTime},
    {"kernel_time", &ProcessInfo::KernelTime},
    {"path", &ProcessInfo::Path},
    {"context", &ProcessInfo::Context},
    {"previous_context", &ProcessInfo::PreviousContext},
    {"command_line", &ProcessInfo::CommandLine},
    {"env", &ProcessInfo::Environment},
    {"cwd", &ProcessInfo::WorkingDirectory},
};

// Fills `record` from the object `v` by the rules; on failure returns the key
// whose value does not fit (or "" when `v` is not an object).
template <typename Record, size_t N>
std::optional<std::string_view> DecodeObject(dom::element v, const Rule<Record> (&rules)[N],
                                             Record& record) {
  dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return std::string_view();
  // The search for each key starts after the rule that matched the previous
  // one: keys that come in the usual order then match at the first try.
  size_t next = 0;
  for (dom::key_value_pair kv : object) {
    for (size_t tried = 0; tried < N; ++tried) {
      const size_t i = (next + tried) % N;
      const Rule<Record>& rule = rules[i];
      if (rule.key != kv.key) continue;
      const bool ok =
          std::visit([&](auto member) { return Assign(record.*member, kv.value); }, rule.field);
      if (!ok) return rule.key;
      next = i + 1;
      break;
    }
  }
  return std::nullopt;
}

// --- installation ----------------------------------------------------------

// A host temporary file that is removed when it goes out of scope; a failed
// removal is ignored.
class HostTempFile {
 public:
  ~HostTempFile() {
    if (!path_.empty()) (void)support::paths::Remove(path_);
  }

  // Write puts `bytes` into a new file (mode 0600) of a fresh name that
  // begins with `prefix` in the host's temporary folder.
  Status Write(const std::string& prefix, std::span<const unsigned char> bytes) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(support::Error::FromErrorCode("host temporary folder", ec));
    std::random_device random;
    const std::string path =
        (dir / fmt::format("{}{:08x}{:08x}", prefix, random(), random())).string();
    // Kept names: a file someone else put there is never replaced.
    auto written = support::WriteFile(
        path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, support::Sync::kNo,
        support::OnFailure::kRemove, 0600, support::Existing::kKeep);
    if (!written) return std::unexpected(std::move(written.error().error));
    path_ = path;
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// --- public ----------------------------------------------------------------

Result<std::string> CollectorBuildFor(std::string_view architecture) {
  struct Row {
    std::string_view abi_prefix;
    std::string_view build;
  };
  // The first row whose prefix starts the ABI wins: "x86_64" must come
  // before "x86", which starts it too.
  static constexpr Row kRows[] = {
      {"armeabi-v", "collector_arm"},
      {"arm64-v8", "collector_arm64"},
      {"x86_64", "collector_x86_64"},
      {"x86", "collector_x86"},
  };
  for (const Row& row : kRows) {
    if (architecture.starts_with(row.abi_prefix)) return std::string(row.build);
  }
  return std::unexpected(Errorf("unsupported architecture for collector: {}", architecture));
}

std::optional<FileInfo> DecodeFileInfo(std::string_view line) {
  // The parser needs padding after the text: decode from a padded copy.
  const simdjson::padded_string padded(line);
  dom::parser parser;
  dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  FileInfo record;
  if (DecodeObject(doc, kFileRules, record)) return std::nullopt;
  return record;
}

namespace {

// Empties every field of `record` and keeps the strings' memory for the next line.
void Clear(FileInfo& record) {
  for (const Rule<FileInfo>& rule : kFileRules) {
    std::visit(
        [&](auto member) {
          auto& field = record.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
            field.clear();
          } else {
            field = {};
          }
        },
        rule.field);
  }
}

}  // namespace

// Lines that lie inside one written piece, with the parser's padding still
// inside it after them, are parsed where they are; a line cut by the end of
// a piece is gathered in `carry_`, which keeps that padding after its text.
// One parser and one record serve every line.
class FindLineDecoder::Lines {
 public:
  explicit Lines(FileSink sink) : sink_(std::move(sink)) {}

  void Write(std::string_view data) {
    size_t pos = 0;
    if (carried_ > 0) {
      const size_t end = data.find('\n');
      if (end == std::string_view::npos) {
        Carry(data);
        return;
      }
      Carry(data.substr(0, end));
      Decode(carry_.data(), carried_);
      carried_ = 0;
      pos = end + 1;
    }
    for (;;) {
      const size_t end = data.find('\n', pos);
      if (end == std::string_view::npos) break;
      if (data.size() - end >= simdjson::SIMDJSON_PADDING) {
        Decode(data.data() + pos, end - pos);
      } else {
        Carry(data.substr(pos, end - pos));
        Decode(carry_.data(), carried_);
        carried_ = 0;
      }
      pos = end + 1;
    }
    Carry(data.substr(pos));
  }

  void Finish() {
    if (carried_ > 0) Decode(carry_.data(), carried_);
    carried_ = 0;
  }

 private:
  void Carry(std::string_view piece) {
    if (piece.empty()) return;
    const size_t need = carried_ + piece.size() + simdjson::SIMDJSON_PADDING;
    if (carry_.size() < need) carry_.resize(std::max(need, 2 * carry_.size()));
    std::copy(piece.begin(), piece.end(), carry_.begin() + static_cast<ptrdiff_t>(carried_));
    carried_ += piece.size();
  }

  // `text` has the parser's padding of readable bytes after its `size` bytes.
  void Decode(const char* text, size_t size) {
    if (size == 0) return;
    dom::element doc;
    if (parser_.parse(text, size, false).get(doc) != simdjson::SUCCESS) return;
    Clear(record_);  // no field of the previous line may carry over
    if (!DecodeObject(doc, kFileRules, record_)) sink_(record_);
  }

  FileSink sink_;
  dom::parser parser_;
  FileInfo record_;
  std::vector<char> carry_;
  size_t carried_ = 0;
};

FindLineDecoder::FindLineDecoder(FileSink sink)
    : lines_(std::make_unique<Lines>(std::move(sink))) {}
FindLineDecoder::~FindLineDecoder() = default;

Status FindLineDecoder::Write(std::string_view data) {
  lines_->Write(data);
  return {};
}

void FindLineDecoder::Finish() {
  lines_->Finish();
}

void DecodeFindOutput(std::string_view text, const FileSink& sink) {
  FindLineDecoder decoder(sink);
  (void)decoder.Write(text);
  decoder.Finish();
}

std::vector<FileInfo> DecodeFindOutput(std::string_view text) {
  std::vector<FileInfo> records;
  DecodeFindOutput(text, [&](const FileInfo& record) { records.push_back(record); });
  return records;
}

Result<std::optional<std::vector<ProcessInfo>>> DecodeProcesses(std::string_view text) {
  const simdjson::padded_string padded(text);
  dom::parser parser;
  dom::element doc;
  if (const auto error = parser.parse(padded).get(doc); error != simdjson::SUCCESS) {
    return std::unexpected(Errorf("invalid process listing: {}", simdjson::error_message(error)));
  }
  if (doc.is_null()) return std::optional<std::vector<ProcessInfo>>();
  dom::array array;
  if (doc.get_array().get(array) != simdjson::SUCCESS) {
    return std::unexpected(Errorf("invalid process listing: not a JSON array"));
  }
  std::vector<ProcessInfo> processes;
  size_t index = 0;
  for (dom::element item : array) {
    ProcessInfo record;
    if (const auto bad = DecodeObject(item, kProcessRules, record)) {
      if (bad->empty()) {
        return std::unexpected(
            Errorf("invalid process listing: entry {} is not a JSON object", index));
      }
      return std::unexpected(
          Errorf("invalid process listing: entry {}: bad value for \"{}\"", index, *bad));
    }
    processes.push_back(std::move(record));
    ++index;
  }
  return std::optional(std::move(processes));
}

Status Collector::Install() const {
  if (const Result<bool> exists = adb_->FileExists(ExePath); exists && *exists) {
    const CommandOutput removed = adb_->Shell({"rm", support::ShellQuote(ExePath)});
    if (!removed.ok()) return removed.status;
  }
  const Result<std::string> build = CollectorBuildFor(Architecture);
  if (!build) return std::unexpected(build.error());
  log::Debugf("Deploying collector binary '{}' for architecture '{}'.", *build, Architecture);
  const std::optional<std::span<const unsigned char>> bytes = CarriedCollector(*build);
  if (!bytes) return support::Fail("couldn't find the collector binary");

  HostTempFile temp;
  if (Status written = temp.Write("collector_", *bytes); !written) return written;
  if (const CommandOutput pushed = adb_->Push(temp.path(), ExePath); !pushed.ok()) {
    return pushed.status;
  }
  const CommandOutput chmod = adb_->Shell({"chmod", "+x", support::ShellQuote(ExePath)});
  if (!chmod.ok()) return chmod.status;
  return {};
}

bool Collector::isInstalled() const {
  const Result<bool> exists = adb_->FileExists(ExePath);
  return exists && *exists;
}

Status Collector::EnsureInstalled() const {
  if (isInstalled()) return {};
  if (Status installed = Install(); !installed) {
    log::Debugf("Impossible to install collector: {}", installed.error());
    return installed;
  }
  return {};
}

Status Collector::RunFind(const std::vector<std::string>& args, const FileSink& sink) const {
  if (Status ready = EnsureInstalled(); !ready) return ready;
  // Decoded as it arrives: the listing of / runs to hundreds of megabytes.
  // The trimming keeps the lines exactly those of Shell's trimmed text.
  FindLineDecoder decoder(sink);
  support::TrimmingWriter trimmed(decoder);
  if (Status listed = adb_->ShellStream(args, trimmed); !listed) return listed;
  decoder.Finish();
  return {};
}

Status Collector::Find(const std::string& path, const FileSink& sink) const {
  return RunFind({support::ShellQuote(ExePath), "find", support::ShellQuote(path)}, sink);
}

Result<std::vector<FileInfo>> Collector::Find(const std::string& path) const {
  std::vector<FileInfo> records;
  Status found = Find(path, [&](const FileInfo& record) { records.push_back(record); });
  if (!found) return std::unexpected(found.error());
  return records;
}

Result<std::vector<FileInfo>> Collector::FindHash(const std::string& path) const {
  std::vector<FileInfo> records;
  Status found = RunFind({support::ShellQuote(ExePath), "find", "-H", support::ShellQuote(path)},
                         [&](const FileInfo& record) { records.push_back(record); });
  if (!found) return std::unexpected(found.error());
  return records;
}

Result<std::string> Collector::ProcessListing() const {
  if (Status ready = EnsureInstalled(); !ready) return std::unexpected(ready.error());
  CommandOutput out = adb_->Shell({support::ShellQuote(ExePath), "ps"});
  if (!out.ok()) return std::unexpected(out.status.error());
  return std::move(out.text);
}

Result<std::optional<std::vector<ProcessInfo>>> Collector::Processes() const {
  const Result<std::string> listing = ProcessListing();
  if (!listing) return std::unexpected(listing.error());
  return DecodeProcesses(*listing);
}

Status Collector::Clean() const {
  return adb_->Shell({"rm", support::ShellQuote(ExePath)}).status;
}

Result<Collector> GetCollector(const ADB& adb, std::string_view tmp_dir,
                               std::string_view architecture) {
  Collector collector(adb, std::string(tmp_dir) + "collector", std::string(architecture));
  if (Status installed = collector.Install(); !installed) {
    return std::unexpected(installed.error());
  }
  return collector;
}

}  // namespace tarnwick::adb
