// Parsing of hashes.csv, entries.sha256 and acquisition.json for verification.
#include "acquisition/verify_records.h"

#include <simdjson.h>

#include <unordered_set>

#include "support/paths/paths.h"

namespace tarnwick::acquisition::verify_detail {
namespace {

// 65,536 bytes, counted over the raw row with its quotes and line feed.
constexpr size_t kMaxRowBytes = 64 << 10;
// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr size_t kDigestChars = 64;

// The reason `path` (relative) is unsafe, or empty.
std::string Unsafe(std::string_view path) {
  // Happens when a row names the acquisition folder itself: the path equals the prefix and nothing
  // is left.
  if (path.empty()) return "empty path";
  // What is left of "/out/x//etc" after the prefix "/out/x/" is "/etc".
  if (path.front() == '/') return "absolute path";
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") return "leads outside the acquisition";
    // "a//b", "a/./b" and "a/" are refused although they stay inside. One file thus has one
    // accepted spelling, on which the duplicate check and the walk's lookups rely, since they
    // compare plain strings.
    if (segment.empty() || segment == ".") return "not a clean path";
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// The bytes of even-length lower-case hex `text`, or nullopt.
std::optional<std::string> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const size_t high = kDigits.find(text[i]);
    const size_t low = kDigits.find(text[i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    // For "2f", high is 2 and low is 15, so 2 << 4 | 15 gives 47, the byte '/'.
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

}  // namespace

// Also used with kOk to start an item whose verdict is settled later. An empty `actual` means that
// no digest was computed.
CheckedItem Problem(std::string name, Verdict verdict, std::string detail, std::string actual) {
  CheckedItem item;
  item.name = std::move(name);
  item.verdict = verdict;
  item.actual = std::move(actual);
  item.detail = std::move(detail);
  return item;
}

// Lower case only: digests are later compared as strings, so an upper-case one would look altered
// although its value is the same.
bool IsHexDigest(std::string_view text) {
  return text.size() == kDigestChars &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Catches both faults at once: a dash missing at 8, 13, 18 or 23, and a dash anywhere else.
    if (dash != (text[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The closing slash keeps "/out/x" from also matching "/out/xy/a". "." gives an empty prefix, as
// the manifest's paths are then relative already, and "/" ends in its slash as it is.
std::string ManifestPrefix(std::string_view storage_path) {
  const std::string clean = support::paths::Clean(storage_path);
  if (clean == ".") return {};
  if (clean == "/") return clean;
  return clean + "/";
}

// Splits the text into CSV rows, then puts each row through its checks in turn. A bad row becomes
// a problem and parsing goes on with the next, so one damaged row does not hide the state of the
// others.
Listing ParseManifest(std::string_view text, std::string_view prefix) {
  Listing out;
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  for (size_t row = 1; pos < text.size(); ++row) {
    // Names the row while its path cannot be relied on. It counts rows, not lines, since a quoted
    // path may contain line feeds.
    const std::string name = "hashes.csv row " + std::to_string(row);
    // One row: fields until an unquoted line feed.
    std::vector<std::string> fields(1);
    const size_t start = pos;
    bool quoted_ok = true;
    bool ended = false;
    while (pos < text.size() && !ended) {
      // Fetched anew each turn, because emplace_back below may move the strings and leave an older
      // reference dangling.
      std::string& field = fields.back();
      // A quote opens a quoted field only at its start; inside an unquoted field it is ordinary
      // text.
      if (text[pos] == '"' && field.empty()) {
        ++pos;
        for (;;) {
          const size_t quote = text.find('"', pos);
          // With no closing quote there is no telling where the row ends, so the rest of the text
          // is given up.
          if (quote == std::string_view::npos) {
            quoted_ok = false;
            pos = text.size();
            break;
          }
          field.append(text.substr(pos, quote - pos));
          pos = quote + 1;
          // A doubled quote stands for one: "a""b" in quotes reads as a"b, and the field goes on.
          if (pos < text.size() && text[pos] == '"') {
            field.push_back('"');
            ++pos;
            continue;
          }
          break;
        }
        if (!quoted_ok) break;
        // After the closing quote only a comma, a line feed or the end may follow. Skipping to the
        // next line feed lets the following row be read normally.
        if (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
          quoted_ok = false;
          const size_t end = text.find('\n', pos);
          pos = end == std::string_view::npos ? text.size() : end + 1;
          break;
        }
        // Leaves `pos` on the separator. The unquoted branch then appends nothing and steps over
        // it.
        continue;
      }
      const size_t stop = text.find_first_of(",\n", pos);
      const size_t end = stop == std::string_view::npos ? text.size() : stop;
      field.append(text.substr(pos, end - pos));
      pos = end;
      if (pos < text.size()) {
        if (text[pos] == ',') {
          fields.emplace_back();
        } else {
          ended = true;
        }
        ++pos;
      }
    }
    if (pos - start > kMaxRowBytes) {
      out.problems.push_back(
          Problem(name, Verdict::kCorrupt, fmt::format("row longer than {} bytes", kMaxRowBytes)));
      continue;
    }
    if (!quoted_ok) {
      out.problems.push_back(Problem(name, Verdict::kCorrupt, "broken quoting"));
      continue;
    }
    // A last row without its line feed is a sign of a cut manifest and is reported, but if it has
    // two fields it goes on through the checks, so that its file is still hashed.
    if (!ended) {
      out.problems.push_back(Problem(name, Verdict::kCorrupt, "row without a line feed"));
      if (fields.size() != 2) continue;
    }
    if (fields.size() != 2 || !IsHexDigest(fields[1])) {
      out.problems.push_back(Problem(name, Verdict::kCorrupt, "not a path and a SHA-256 digest"));
      continue;
    }
    const std::string& path = fields[0];
    // System calls end a name at the NUL, so "a\0b" would open "a", a file other than the one
    // listed.
    if (path.find('\0') != std::string::npos) {
      out.problems.push_back(Problem(name, Verdict::kUnsafe, "the path holds a NUL"));
      continue;
    }
    if (!path.starts_with(prefix)) {
      out.problems.push_back(
          Problem(path, Verdict::kUnsafe, "outside the acquisition folder; not opened"));
      continue;
    }
    std::string relative = path.substr(prefix.size());
    if (std::string why = Unsafe(relative); !why.empty()) {
      out.problems.push_back(Problem(path, Verdict::kUnsafe, why + "; not opened"));
      continue;
    }
    // The first row for a path stands and is hashed; a later one is a problem even if its digest
    // agrees.
    if (!seen.insert(relative).second) {
      out.problems.push_back(
          Problem(relative, Verdict::kDuplicate, fmt::format("listed again in {}", name)));
      continue;
    }
    // From here on every path is relative, clean and unique, which is what OpenBelow and
    // HashListed depend on.
    out.files.push_back({std::move(relative), fields[1]});
  }
  return out;
}

// Reads lines in the format of sha256sum. Names are neither checked for safety nor for duplicates
// here: they are compared with entry names and never opened.
Listing ParseSums(std::string_view text) {
  Listing out;
  size_t row = 0;
  while (!text.empty()) {
    ++row;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A leading backslash is sha256sum's mark that the name on this line is escaped. It must be
    // removed before the digest is measured.
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    // The length test comes first, because the later substr throws when it starts past the end. A
    // line without a line feed is refused, since its name may have been cut.
    if (line.size() < kDigestChars + 2 || !IsHexDigest(line.substr(0, kDigestChars)) ||
        line.substr(kDigestChars, 2) != "  " || end == std::string_view::npos) {
      out.problems.push_back(Problem("entries.sha256 row " + std::to_string(row), Verdict::kCorrupt,
                                     "not a sha256sum line"));
      continue;
    }
    std::string name;
    std::string_view raw = line.substr(kDigestChars + 2);
    bool bad = false;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Without the leading mark a backslash is an ordinary character of the name.
      if (!escaped || raw[i] != '\\') {
        name.push_back(raw[i]);
        continue;
      }
      // Takes the character after the backslash as well, so in an escaped name a\\n gives a, a
      // backslash and n, not a line feed. A backslash at the very end yields NUL and ends up as a
      // bad escape.
      const char next = i + 1 < raw.size() ? raw[++i] : '\0';
      if (next == '\\') {
        name.push_back('\\');
      } else if (next == 'n') {
        name.push_back('\n');
      } else if (next == 'r') {
        name.push_back('\r');
      } else {
        bad = true;
      }
    }
    if (bad) {
      out.problems.push_back(Problem("entries.sha256 row " + std::to_string(row), Verdict::kCorrupt,
                                     "bad escape in the name"));
      continue;
    }
    out.files.push_back({std::move(name), std::string(line.substr(0, kDigestChars))});
  }
  return out;
}

CheckedItem CheckRecord(std::string_view json, std::string_view uuid,
                        std::optional<std::string>* storage_path) {
  CheckedItem item = Problem("acquisition.json", Verdict::kOk, "");
  simdjson::dom::parser parser;
  // simdjson may read beyond the end of its input, so it needs a padded copy.
  const simdjson::padded_string padded(json);
  simdjson::dom::element doc;
  std::string_view recorded;
  // The `uuid` lookup passes an earlier error along, so a document that is no object also ends
  // here. `recorded` points into the parser's memory and is valid as long as `parser` lives.
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS ||
      doc["uuid"].get_string().get(recorded) != simdjson::SUCCESS) {
    item.verdict = Verdict::kCorrupt;
    item.detail = "not an acquisition record (no \"uuid\")";
    return item;
  }
  std::string_view path;
  // Optional: without it the caller's value is left untouched and the caller falls back to the
  // folder name or UUID.
  if (doc["storage_path"].get_string().get(path) == simdjson::SUCCESS) {
    *storage_path = std::string(path);
  }
  // A folder or archive under another kind of name has nothing to compare, so its record passes on
  // its form alone.
  if (IsUuid(uuid) && recorded != uuid) {
    item.verdict = Verdict::kAltered;
    item.detail = fmt::format("names the acquisition {}, not {}", recorded, uuid);
  }
  return item;
}

namespace {

// Calls `take` with each element of the top-level array `key` of a run.json
// (nothing when the record is too large, is no JSON or has no such array).
template <typename Take>
void ForEachRow(std::string_view run_json, const char* key, Take take) {
  // Tested before the text is copied and parsed, which bounds the memory an oversized record can
  // cost.
  if (run_json.size() > kMaxRecordBytes) return;
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(run_json);
  simdjson::dom::element doc;
  simdjson::dom::array list;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS ||
      doc[key].get_array().get(list) != simdjson::SUCCESS) {
    return;
  }
  // Strings taken from a row die with the parser when this function returns, so `take` has to copy
  // what it keeps.
  for (simdjson::dom::element row : list) take(row);
}

}  // namespace

std::vector<CutEntry> CutEntries(std::string_view run_json) {
  std::vector<CutEntry> cuts;
  ForEachRow(run_json, "cut_artefacts", [&](simdjson::dom::element row) {
    std::string_view name;
    std::string_view why;
    // A row without a name cannot match a file and is skipped, while one without a reason still
    // counts, with `why` empty.
    if (row["name"].get_string().get(name) != simdjson::SUCCESS) return;
    if (row["why"].get_string().get(why) != simdjson::SUCCESS) why = {};
    cuts.push_back({std::string(name), std::string(why)});
  });
  return cuts;
}

std::unordered_set<std::string> OtherPaths(std::string_view run_json) {
  std::unordered_set<std::string> paths;
  ForEachRow(run_json, "other_files", [&](simdjson::dom::element row) {
    std::string_view text;
    // The hex form comes first because a file name may hold bytes that a JSON string, being
    // Unicode text, cannot. If it is present but malformed the row adds nothing; the plain path is
    // not tried in its place.
    if (row["path_hex"].get_string().get(text) == simdjson::SUCCESS) {
      if (auto exact = FromHex(text)) paths.insert(std::move(*exact));
    } else if (row["path"].get_string().get(text) == simdjson::SUCCESS) {
      paths.insert(std::string(text));
    }
  });
  return paths;
}

// With the reason "disk full" and the record hashes.csv this reads "cut short (disk full); not in
// hashes.csv".
std::string CutDetail(const CutEntry& cut, std::string_view record) {
  return cut.why.empty() ? fmt::format("cut short; not in {}", record)
                         : fmt::format("cut short ({}); not in {}", cut.why, record);
}

}  // namespace tarnwick::acquisition::verify_detail
