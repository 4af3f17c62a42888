// The records that verification reads: hashes.csv, entries.sha256 and
// acquisition.json, parsed as hostile input (bounded, every row checked).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "acquisition/verify.h"

namespace tarnwick::acquisition::verify_detail {

// No record of an honest acquisition comes near this; a bigger one is not read.
inline constexpr size_t kMaxRecordBytes = 64 << 20;

struct ListedFile {
  std::string name;  // the path below the acquisition, or the entry name
  std::string digest;
};

struct Listing {
  std::vector<ListedFile> files;
  // Malformed, unsafe and duplicate rows, named "<record> row <n>" or by their path.
  std::vector<CheckedItem> problems;
};

// ParseManifest reads hashes.csv rows (see hash_manifest.h) and makes each
// path relative to the acquisition by removing `prefix`, the folder path the
// manifest was written with (empty for ".", else ending in "/"). Rows that
// are not two fields with a digest, longer than 64 KiB, or hold a NUL are
// CORRUPT; paths that do not begin with the prefix, or hold "..", "." or
// empty segments, are UNSAFE; a path listed again is a DUPLICATE.
Listing ParseManifest(std::string_view text, std::string_view prefix);

// ParseSums reads lines in the format sha256sum writes (GNU escapes for
// names holding a backslash, CR or LF). Malformed lines are CORRUPT items
// named "entries.sha256 row <n>". Duplicates are kept (an archive may
// hold two entries of one name).
Listing ParseSums(std::string_view text);

// ManifestPrefix is the prefix ParseManifest removes, for the folder path
// `storage_path` that the acquisition was made with.
std::string ManifestPrefix(std::string_view storage_path);

// CheckRecord checks the text of acquisition.json: it must parse as an
// object with a string "uuid" and, when `uuid` (the folder or archive name)
// has the UUID form, name that one. Returns its item, and the record's
// "storage_path" in `storage_path` when present.
CheckedItem CheckRecord(std::string_view json, std::string_view uuid,
                        std::optional<std::string>* storage_path);

// An artefact the run named as cut short in run.json.
struct CutEntry {
  std::string name;
  std::string why;
};
// CutEntries reads the "cut_artefacts" list of run.json's text; a text
// that does not parse, or rows that are not {name, why} texts, give nothing.
std::vector<CutEntry> CutEntries(std::string_view run_json);
// The detail of a CUT item: "cut short (<why>); not in <record>".
std::string CutDetail(const CutEntry& cut, std::string_view record);

// OtherPaths reads the "other_files" list of run.json's text: the paths a
// reused folder held before the run, each by its "path_hex" when it has one
// (the exact bytes), else its "path". A text that does not parse, and rows
// without a path, give nothing.
std::unordered_set<std::string> OtherPaths(std::string_view run_json);
// The detail of a NOT_OURS item.
inline constexpr std::string_view kNotOursDetail =
    "in the folder before the acquisition; not part of it";

// An item for a problem, without digests (`actual` may be added).
CheckedItem Problem(std::string name, Verdict verdict, std::string detail, std::string actual = {});

bool IsUuid(std::string_view text);
bool IsHexDigest(std::string_view text);

}  // namespace tarnwick::acquisition::verify_detail
