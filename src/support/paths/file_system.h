// The host file system as the layers above support use it: what is at a
// path, opening, permissions, removal and allocation, with errors that name
// the path ("<operation> <path>: <reason>", errno reachable) and no system
// header in sight. Relative *At calls take a folder descriptor, or
// kWorkingFolder for names relative to the working directory.
#pragma once

#include <cstdint>
#include <string>

#include "support/base/error.h"
#include "support/base/fd.h"

namespace support::paths {

using support::FileMode;

inline constexpr int kWorkingFolder = -100;  // AT_FDCWD

enum class FileType { kRegular, kFolder, kLink, kFifo, kCharDevice, kBlockDevice, kSocket, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  FileMode mode = 0;  // type and permission bits, as st_mode
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;  // seconds since the Unix epoch
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool SameFileAs(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Stat describes what `path` leads to, links followed: "stat <path>: <reason>".
Result<FileInfo> Stat(const std::string& path);
// Lstat describes what is at `path` itself: "lstat <path>: <reason>".
Result<FileInfo> Lstat(const std::string& path);
// LstatAt describes `name` in the folder `dir_fd`, not following a link;
// `path` names it in the error "lstat <path>: <reason>".
Result<FileInfo> LstatAt(int dir_fd, const std::string& name, const std::string& path);
// StatFd describes the open file `fd`: "stat <path>: <reason>".
Result<FileInfo> StatFd(int fd, const std::string& path);

// How a file is opened; combine with |. Descriptors are always close-on-exec.
enum class OpenFlags : unsigned {
  kRead = 0,
  kReadWrite = 1 << 0,
  kNoFollow = 1 << 1,     // a symbolic link at the name is refused (ELOOP), not followed
  kNonBlocking = 1 << 2,  // a FIFO without a writer does not stall the open
  kFolder = 1 << 3,       // only a folder is opened (ENOTDIR otherwise)
  kCreate = 1 << 4,       // created with the given mode (before the umask) when missing
  kTruncate = 1 << 5,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// Open opens `path`: "open <path>: <reason>".
Result<Fd> Open(const std::string& path, OpenFlags flags, FileMode mode = 0);
// OpenAt opens `name` in the folder `dir_fd`; `path` names it in the error
// "open <path>: <reason>".
Result<Fd> OpenAt(int dir_fd, const std::string& name, OpenFlags flags, const std::string& path);

// ChangeMode sets the permission bits of the open file `fd`: "chmod <path>: <reason>".
Status ChangeMode(int fd, FileMode mode, const std::string& path);
enum class Links { kFollow, kNoFollow };
// ChangeModeAt sets the permission bits of `name` in the folder `dir_fd`:
// "chmod <path>: <reason>".
Status ChangeModeAt(int dir_fd, const std::string& name, FileMode mode, Links links,
                    const std::string& path);

// Remove removes the name `path` (not a folder): "remove <path>: <reason>".
Status Remove(const std::string& path);
enum class Entry { kFile, kFolder };
// RemoveAt removes `name` from the folder `dir_fd`, an empty folder with
// Entry::kFolder: "unlinkat <path>: <reason>"; a folder that still holds
// something fails with kNotEmpty.
Status RemoveAt(int dir_fd, const std::string& name, Entry entry, const std::string& path);

// WorkingFolder returns the working directory: "getwd: <reason>".
Result<std::string> WorkingFolder();

// AdviseSequential tells the system that `fd` will be read once from start
// to end; only a hint.
void AdviseSequential(int fd);

enum class Allocation { kDone, kNoRoom, kUnsupported };
// AllocateAhead allocates `length` bytes at `offset` of `fd` without changing
// the file's size: kNoRoom when the file system has no room (or quota) for
// them, kUnsupported when it cannot allocate ahead at all.
Allocation AllocateAhead(int fd, std::uint64_t offset, std::uint64_t length);
// ReleaseAhead hands the allocation of `length` bytes at `offset` back to
// the file system, the size unchanged; a failure is ignored.
void ReleaseAhead(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace support::paths
