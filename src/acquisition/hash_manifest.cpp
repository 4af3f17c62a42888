// The hash manifest: a descriptor-based walk of the acquisition folder that
// never follows a symbolic link, and the CSV rows it produces.
#include "acquisition/hash_manifest.h"

#include "support/base/fd.h"
#include "support/paths/folder.h"
#include "support/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "log/logger.h"
#include "support/base/strings.h"

namespace tarnwick::acquisition {
namespace {

using support::Error;
using support::Result;
using support::Status;

constexpr const char* kManifestName = "hashes.csv";
// Rows reach the file through a buffer of this size, flushed when full.
constexpr size_t kRowBufferBytes = 4096;
// Files are read in blocks of this size; memory use does not depend on file size.
constexpr size_t kReadBlockBytes = 256 << 10;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Release hands the descriptor over to an explicit close.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Sha256 hashes everything readable from `fd`; `path` only names it in errors.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()), buffer_(new char[kReadBlockBytes]) {}

  Result<std::string> Digest(int fd, const std::string& path) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      return support::Fail("sha256: digest unavailable");
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      ssize_t n = ::read(fd, buffer_.get(), kReadBlockBytes);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::FromErrno("read " + path, errno));
      }
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx_.get(), buffer_.get(), static_cast<size_t>(n)) != 1) {
        return support::Fail("sha256: digest update failed");
      }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &size) != 1) {
      return support::Fail("sha256: digest final failed");
    }
    return support::HexLower(std::string_view(reinterpret_cast<const char*>(md), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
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

// Walker visits one folder tree through descriptors: every entry is looked at
// with fstatat(AT_SYMLINK_NOFOLLOW) relative to its folder's descriptor, so a
// link planted anywhere below the root leads nowhere.
class Walker {
 public:
  Walker(RowWriter& rows, dev_t manifest_dev, ino_t manifest_ino)
      : rows_(rows), manifest_dev_(manifest_dev), manifest_ino_(manifest_ino) {}

  // Walk lists the folder open at `dir_fd` (taken over), shown as `path`.
  // Only a failure to write the manifest ends it.
  Status Walk(Fd dir_fd, const std::string& path) {
    const int fd = dir_fd.get();
    support::paths::FolderListing listing = support::paths::ListFolder(fd, path);
    // What could be read before a listing failure is still hashed.
    if (listing.error) log::ErrorExc("Failed to list folder " + path, *listing.error);

    for (const std::string& name : listing.names) {
      const std::string entry_path = JoinClean(path, name);
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Report(entry_path, Error::FromErrno("lstat " + entry_path, errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
          log::ErrorExc("Failed to list folder " + entry_path,
                        Error::FromErrno("open " + entry_path, errno));
          continue;
        }
        if (Status s = Walk(std::move(sub), entry_path); !s) return s;
        continue;
      }
      if (st.st_dev == manifest_dev_ && st.st_ino == manifest_ino_) continue;
      if (S_ISLNK(st.st_mode)) {
        Report(entry_path, support::Errorf("{}: symbolic link not followed", entry_path));
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        Report(entry_path, support::Errorf("{}: not a regular file", entry_path));
        continue;
      }
      // Read-only before hashing, as the entry is then final. The outcome is
      // not checked: a file we cannot chmod may still be readable.
      (void)::fchmodat(fd, name.c_str(), 0400, AT_SYMLINK_NOFOLLOW);
      Result<std::string> digest = HashAt(fd, name, entry_path);
      if (!digest) {
        Report(entry_path, digest.error());
        continue;
      }
      if (Status s = rows_.Row(entry_path, *digest); !s) return s;
    }
    return {};
  }

 private:
  Result<std::string> HashAt(int dir_fd, const std::string& name, const std::string& path) {
    // O_NOFOLLOW: the entry may have been swapped for a link since fstatat.
    // O_NONBLOCK: nor may a FIFO put in its place stall the walk.
    Fd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
      return std::unexpected(Error::FromErrno("stat " + path, errno));
    }
    if (!S_ISREG(st.st_mode)) return support::Fail(path + ": not a regular file");
    return sha_.Digest(file.get(), path);
  }

  static void Report(const std::string& path, const Error& error) {
    log::ErrorExc("Failed to hash " + path, error);
  }

  RowWriter& rows_;
  dev_t manifest_dev_;
  ino_t manifest_ino_;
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
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  Sha256 sha;
  return sha.Digest(file.get(), path);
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
  Fd manifest(::open(manifest_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (manifest.get() < 0) {
    // No manifest was written (a folder in its way is what HashFiles reported).
    if (errno == ENOENT || errno == EISDIR) return {};
    return std::unexpected(Error::FromErrno("open " + manifest_path, errno));
  }
  std::string rows;
  char block[16 * 1024];
  for (;;) {
    ssize_t n = ::read(manifest.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read " + manifest_path, errno));
    }
    if (n == 0) break;
    rows.append(block, static_cast<size_t>(n));
  }
  const std::string path = JoinClean(root, name);
  const size_t offset = FindDigest(rows, path);
  if (offset == std::string::npos) return {};

  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return support::Fail(path + ": not a regular file");
  (void)::fchmod(file.get(), 0400);
  Sha256 sha;
  Result<std::string> digest = sha.Digest(file.get(), path);
  if (!digest) return std::unexpected(digest.error());
  for (size_t done = 0; done < digest->size();) {
    ssize_t n = ::pwrite(manifest.get(), digest->data() + done, digest->size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write " + manifest_path, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(manifest.Release()) != 0) {
    return std::unexpected(Error::FromErrno("close " + manifest_path, errno));
  }
  return {};
}

Status HashFiles(const std::string& storage_path, StorageMode mode) {
  if (mode == StorageMode::kStreaming) {
    log::Debug("Skipping hash generation in streaming mode (data is encrypted)");
    return {};
  }
  log::Info("Generating list of files hashes...");

  const std::string root = support::paths::Clean(storage_path);
  const std::string manifest_path = JoinClean(root, kManifestName);
  // O_NOFOLLOW: a link in the manifest's place must not truncate its target.
  Fd manifest(
      ::open(manifest_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (manifest.get() < 0) {
    return std::unexpected(Error::FromErrno("open " + manifest_path, errno));
  }
  struct stat manifest_st;
  if (::fstat(manifest.get(), &manifest_st) != 0) {
    return std::unexpected(Error::FromErrno("stat " + manifest_path, errno));
  }

  RowWriter rows(manifest.get(), manifest_path);
  Walker walker(rows, manifest_st.st_dev, manifest_st.st_ino);
  // The root is the folder the investigator named, so it may itself be a link.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status walked;
  if (root_fd.get() < 0) {
    log::ErrorExc("Failed to list folder " + root, Error::FromErrno("open " + root, errno));
  } else {
    walked = walker.Walk(std::move(root_fd), root);
  }
  Status flushed = rows.Flush();
  if (flushed && ::fsync(manifest.get()) != 0) {
    flushed = std::unexpected(Error::FromErrno("sync " + manifest_path, errno));
  }
  const int fd = manifest.Release();
  const bool closed = ::close(fd) == 0;
  if (!walked) return walked;
  if (!flushed) return flushed;
  if (!closed) return std::unexpected(Error::FromErrno("close " + manifest_path, errno));
  return {};
}

}  // namespace tarnwick::acquisition
