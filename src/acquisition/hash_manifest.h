// The file hash manifest, hashes.csv: one row per file of the acquisition
// folder with its path and SHA-256, written in normal mode after the modules
// have run. Hashing a file also makes it read-only (0400).
//
// Layout: no header; two fields per row, the path and 64 lower-case hex
// digits; "," between fields and "\n" after each row. A field is quoted only
// when it holds a comma, a double quote, a carriage return or a line feed, or
// begins with white space; a quote inside is doubled. The path is the folder
// path and the file's path inside it, joined with "/" and lexically cleaned,
// so it is relative exactly when the folder path is. Rows follow a depth-first
// walk with the entries of each folder in byte order of their names.
//
// What the manifest guarantees: every row's digest covers the whole file at
// the moment it was hashed (command.log may grow afterwards); no symbolic link
// is followed, so nothing outside the folder is read or made read-only; a file
// that cannot be hashed is logged at ERROR and the walk goes on; the manifest
// has no row for itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acquisition/run_files.h"
#include "support/base/error.h"

namespace tarnwick::acquisition {

enum class StorageMode { kNormal, kStreaming };

// HashFiles writes hashes.csv into `storage_path` and makes every listed file
// read-only. In streaming mode it only logs that it skips and succeeds. It
// fails when the manifest cannot be created or its rows cannot be written
// whole; entries that cannot be examined or hashed are logged at ERROR, get no
// row, and do not stop the walk. The files named in `cut` (names below the
// folder) were cut short: they are made read-only but get no row, so that
// nothing reads them as whole. With `only`, the rows are those of its files
// alone (a reused folder's other content is neither listed nor touched), in
// the same order.
support::Status HashFiles(const std::string& storage_path, StorageMode mode,
                          const std::vector<std::string>& cut = {}, const RunFiles* only = nullptr);

// MendManifestRow hashes the file `name` at the top of `storage_path` again
// and writes the new digest over the old one in its row of hashes.csv (same
// position, same format), then makes the file read-only. It is how the row of
// command.log comes to cover the whole log once the log is closed. It does
// nothing when there is no manifest or the manifest has no row for the file;
// it fails with the error of opening, reading or writing either file. Neither
// file is opened through a symbolic link.
support::Status MendManifestRow(const std::string& storage_path, std::string_view name);

// FileSHA256 returns the SHA-256 of the content of `path` as 64 lower-case hex
// digits, or the system error of opening or reading it.
support::Result<std::string> FileSHA256(const std::string& path);

// CsvField returns `field` as one CSV field, quoted only where needed.
std::string CsvField(std::string_view field);

}  // namespace tarnwick::acquisition
