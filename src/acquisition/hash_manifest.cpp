// The hash manifest: a descriptor-based walk of the acquisition folder that
// never follows a symbolic link, and the CSV rows it produces.
#include "acquisition/hash_manifest.h"

#include "support/base/fd.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"
#include "support/paths/walk.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "support/base/strings.h"
#include "support/digest/sha256.h"

namespace tarnwick::acquisition {
namespace {

using support::Error;
using support::Fd;
using support::Result;
using support::Status;
using support::paths::FileInfo;
using support::paths::FileType;
using support::paths::OpenFlags;
using support::paths::Visit;
using support::paths::WalkEntry;
using support::paths::WalkProblem;

constexpr const char* kManifestName = "hashes.csv";
// Rows reach the file through a buffer of this size, flushed when full.
constexpr size_t kRowBufferBytes = 4096;
// Files are read in blocks of this size; memory use does not depend on file size.
constexpr size_t kReadBlockBytes = 256 << 10;

// unicode.IsSpace: the white space that makes a leading character need quotes.
bool IsSpace(int cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Sha256 hashes everything readable from `fd`; `path` only names it in errors.
class Sha256 {
 public:
  Sha256() : buffer_(new char[kReadBlockBytes]) {}

  Result<std::string> Digest(int fd, const std::string& path) {
    support::paths::AdviseSequential(fd);
    support::FdReader file(fd, path);
    return support::digest::HexDigestOf(file, std::span(buffer_.get(), kReadBlockBytes));
  }

 private:
  std::unique_ptr<char[]> buffer_;
};

// RowWriter writes rows through a fixed buffer and remembers the first error.
class RowWriter {
 public:
  RowWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kRowBufferBytes);
  }

  Status Row(std::string_view file_path, std::string_view digest) {
    std::string row = CsvField(file_path);
    row += ',';
    row += CsvField(digest);
    row += '\n';
    std::string_view rest = row;
    while (!rest.empty()) {
      size_t n = std::min(rest.size(), kRowBufferBytes - buffer_.size());
      buffer_.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (buffer_.size() == kRowBufferBytes) {
        if (Status s = Flush(); !s) return s;
      }
    }
    return {};
  }

  Status Flush() {
    if (Status s = support::WriteAll(fd_, buffer_, path_); !s) return s;
    buffer_.clear();
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::string buffer_;
};

std::string JoinClean(const std::string& folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  if (folder == "/") return "/" + std::string(name);
  return folder + "/" + std::string(name);
}

// Walker hashes what the folder walk meets: every entry is examined
// without following a link, so a link planted anywhere below the root leads
// nowhere. Only a failure to write the manifest stops it.
class Walker : public support::paths::WalkVisitor {
 public:
  Walker(RowWriter& rows, const FileInfo& manifest, std::vector<std::string> cut,
         const RunFiles* only)
      : rows_(rows), manifest_(manifest), cut_(std::move(cut)), only_(only) {}

  // The manifest write's failure, once the walk has stopped for it.
  Status written;

  // In a reused folder what was there before is not the run's to list or
  // make read-only.
  bool Select(const std::string& relative) override {
    return only_ == nullptr || only_->Reaches(relative);
  }

  Visit Entry(const WalkEntry& entry) override {
    const FileInfo& st = entry.info;
    if (st.type == FileType::kFolder) return Visit::kContinue;
    if (st.SameFileAs(manifest_)) return Visit::kContinue;
    if (only_ != nullptr && !only_->files.contains(entry.relative)) return Visit::kContinue;
    if (st.type == FileType::kLink) {
      Report(entry.shown, support::Errorf("{}: symbolic link not followed", entry.shown));
      return Visit::kContinue;
    }
    if (st.type != FileType::kRegular) {
      Report(entry.shown, support::Errorf("{}: not a regular file", entry.shown));
      return Visit::kContinue;
    }
    // Read-only before hashing, as the entry is then final. The outcome is
    // not checked: a file we cannot chmod may still be readable.
    (void)entry.ChangeMode(0400);
    if (std::find(cut_.begin(), cut_.end(), entry.shown) != cut_.end()) return Visit::kContinue;
    Result<std::string> digest = Hash(entry);
    if (!digest) {
      Report(entry.shown, digest.error());
      return Visit::kContinue;
    }
    written = rows_.Row(entry.shown, *digest);
    return written ? Visit::kContinue : Visit::kStop;
  }

  // What could be read before a listing failure is still hashed.
  Visit Problem(WalkProblem problem, const std::string& shown, const Error& error) override {
    if (problem == WalkProblem::kNotExamined) {
      Report(shown, error);
    } else {
      log::ErrorExc("Failed to list folder " + shown, error);
    }
    return Visit::kContinue;
  }

 private:
  Result<std::string> Hash(const WalkEntry& entry) {
    // No-follow: the entry may have been swapped for a link since it was
    // examined. Non-blocking: nor may a FIFO put in its place stall the walk.
    Result<Fd> file = entry.Open(OpenFlags::kNonBlocking);
    if (!file) return std::unexpected(file.error());
    Result<FileInfo> st = support::paths::StatFd(file->get(), entry.shown);
    if (!st) return std::unexpected(st.error());
    if (st->type != FileType::kRegular) return support::Fail(entry.shown + ": not a regular file");
    return sha_.Digest(file->get(), entry.shown);
  }

  static void Report(const std::string& path, const Error& error) {
    log::ErrorExc("Failed to hash " + path, error);
  }

  RowWriter& rows_;
  FileInfo manifest_;
  std::vector<std::string> cut_;  // as entry paths
  const RunFiles* only_;
  Sha256 sha_;
};

}  // namespace

std::string CsvField(std::string_view field) {
  bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote && !field.empty()) quote = IsSpace(support::DecodeUtf8(field, 0).value);
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> FileSHA256(const std::string& path) {
  Result<Fd> file = support::paths::Open(path, OpenFlags::kRead);
  if (!file) return std::unexpected(file.error());
  Sha256 sha;
  return sha.Digest(file->get(), path);
}

namespace {

// FindDigest returns the offset of the digest in the row of `path` in the
// manifest text, or npos. Rows are read as CSV records, so a quoted name that
// holds a line feed followed by `path` is not taken for the row itself.
size_t FindDigest(std::string_view manifest, std::string_view path) {
  constexpr size_t kDigestChars = 64;
  size_t pos = 0;
  while (pos < manifest.size()) {
    std::string field;
    if (manifest[pos] == '"') {
      ++pos;
      for (;;) {
        size_t quote = manifest.find('"', pos);
        if (quote == std::string_view::npos) return std::string_view::npos;
        field.append(manifest.substr(pos, quote - pos));
        pos = quote + 1;
        if (pos < manifest.size() && manifest[pos] == '"') {
          field.push_back('"');
          ++pos;
          continue;
        }
        break;
      }
    } else {
      size_t comma = manifest.find(',', pos);
      if (comma == std::string_view::npos) return std::string_view::npos;
      field.assign(manifest.substr(pos, comma - pos));
      pos = comma;
    }
    if (pos >= manifest.size() || manifest[pos] != ',') return std::string_view::npos;
    const size_t digest = pos + 1;
    const size_t end = manifest.find('\n', digest);
    if (end == std::string_view::npos) return std::string_view::npos;
    if (field == path && end - digest == kDigestChars) return digest;
    pos = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

Status MendManifestRow(const std::string& storage_path, std::string_view name) {
  const std::string root = support::paths::Clean(storage_path);
  const std::string manifest_path = JoinClean(root, kManifestName);
  Result<Fd> manifest = support::paths::Open(
      manifest_path, OpenFlags::kReadWrite | OpenFlags::kNoFollow | OpenFlags::kNonBlocking);
  if (!manifest) {
    // No manifest was written (a folder in its way is what HashFiles reported).
    if (manifest.error().kind() == support::ErrorKind::kNotFound) return {};
    if (auto there = support::paths::Lstat(manifest_path);
        there && there->type == FileType::kFolder) {
      return {};
    }
    return std::unexpected(manifest.error());
  }
  Result<std::string> rows = support::ReadAll(manifest->get(), manifest_path);
  if (!rows) return std::unexpected(rows.error());
  const std::string path = JoinClean(root, name);
  const size_t offset = FindDigest(*rows, path);
  if (offset == std::string::npos) return {};

  Result<Fd> file = support::paths::Open(path, OpenFlags::kNoFollow | OpenFlags::kNonBlocking);
  if (!file) return std::unexpected(file.error());
  Result<FileInfo> st = support::paths::StatFd(file->get(), path);
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::kRegular) return support::Fail(path + ": not a regular file");
  (void)support::paths::ChangeMode(file->get(), 0400, path);
  Sha256 sha;
  Result<std::string> digest = sha.Digest(file->get(), path);
  if (!digest) return std::unexpected(digest.error());
  if (Status s = support::WriteAllAt(manifest->get(), *digest, offset, manifest_path); !s) {
    return s;
  }
  return manifest->close(manifest_path);
}

Status HashFiles(const std::string& storage_path, StorageMode mode,
                 const std::vector<std::string>& cut, const RunFiles* only) {
  if (mode == StorageMode::kStreaming) {
    log::Debug("Skipping hash generation in streaming mode (data is encrypted)");
    return {};
  }
  log::Info("Generating list of files hashes...");

  const std::string root = support::paths::Clean(storage_path);
  const std::string manifest_path = JoinClean(root, kManifestName);
  // No-follow: a link in the manifest's place must not truncate its target.
  // And a new file: a hard link put there would be truncated with its other names.
  if (auto old = support::paths::Lstat(manifest_path); old && old->type == FileType::kRegular) {
    if (Status removed = support::paths::Remove(manifest_path); !removed) return removed;
  }
  Result<Fd> manifest = support::paths::Open(
      manifest_path,
      OpenFlags::kReadWrite | OpenFlags::kCreate | OpenFlags::kTruncate | OpenFlags::kNoFollow,
      0666);
  if (!manifest) return std::unexpected(manifest.error());
  Result<FileInfo> manifest_st = support::paths::StatFd(manifest->get(), manifest_path);
  if (!manifest_st) return std::unexpected(manifest_st.error());

  RowWriter rows(manifest->get(), manifest_path);
  std::vector<std::string> cut_paths;
  for (const std::string& name : cut) cut_paths.push_back(JoinClean(root, name));
  Walker walker(rows, *manifest_st, std::move(cut_paths), only);
  // The root is the folder the investigator named, so it may itself be a link.
  Result<Fd> root_fd = support::paths::Open(root, OpenFlags::kFolder);
  Status walked;
  if (!root_fd) {
    log::ErrorExc("Failed to list folder " + root, root_fd.error());
  } else {
    support::paths::WalkOptions options;
    options.root_shown = root;
    options.prefix = root == "." ? "" : root;
    support::paths::Walk(*root_fd, options, walker);
    walked = walker.written;
  }
  Status flushed = rows.Flush();
  if (flushed) flushed = support::SyncFd(manifest->get(), manifest_path);
  Status closed = manifest->close(manifest_path);
  if (!walked) return walked;
  if (!flushed) return flushed;
  return closed;
}

}  // namespace tarnwick::acquisition
