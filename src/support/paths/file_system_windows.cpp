// The host file system on Windows: CreateFileW and the handle calls, with
// paths checked and widened by win32::HostPath. Modes are the POSIX ones the
// layers above expect: a regular file is 0644 (0400 with the read-only
// attribute; programs 0755), a folder 0755, a link 0777.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "support/base/utf16.h"
#include "support/base/win32.h"
#include "support/paths/file_system.h"

namespace support::paths {

namespace {

constexpr FileMode kTypeRegular = 0100000;
constexpr FileMode kTypeFolder = 0040000;
constexpr FileMode kTypeLink = 0120000;
constexpr FileMode kTypeFifo = 0010000;
constexpr FileMode kTypeCharDevice = 0020000;
constexpr FileMode kOwnerWrite = 0200;

// Windows counts time in 100 ns steps since 1601.
constexpr std::int64_t kEpochDifference = 11644473600LL;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<Error> Failed(std::string_view operation, const std::string& path, DWORD code) {
  return std::unexpected(win32::Failed(operation, path, code));
}

std::unexpected<Error> FailedErrno(std::string_view operation, const std::string& path,
                                   int errnum) {
  return std::unexpected(Error::FromErrno(std::string(operation) + " " + path, errnum));
}

bool HasFlag(OpenFlags flags, OpenFlags flag) {
  return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}

std::int64_t UnixSeconds(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000) - kEpochDifference;
}

bool EndsWithProgramExtension(std::string_view path) {
  if (path.size() < 4 || path[path.size() - 4] != '.') return false;
  std::string extension;
  for (char c : path.substr(path.size() - 3)) {
    extension.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return extension == "exe" || extension == "com" || extension == "bat" || extension == "cmd";
}

// A reparse point that stands for another name: a symbolic link or a
// junction. Wine reports a Unix symbolic link as a reparse point with no tag.
bool IsLinkReparse(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return tag == 0 || IsReparseTagNameSurrogate(tag);
}

// What the handle `handle` (opened with `path` for the program extension)
// is; `link` when it was opened as a reparse point that is a link.
Result<FileInfo> InfoOfHandle(HANDLE handle, std::string_view path, std::string_view operation,
                              const std::string& shown) {
  FileInfo info;
  const DWORD kind = GetFileType(handle);
  if (kind == FILE_TYPE_PIPE) {
    info.type = FileType::kFifo;
    info.mode = kTypeFifo | 0600;
    return info;
  }
  if (kind == FILE_TYPE_CHAR) {
    info.type = FileType::kCharDevice;
    info.mode = kTypeCharDevice | 0666;
    return info;
  }
  BY_HANDLE_FILE_INFORMATION by{};
  if (!GetFileInformationByHandle(handle, &by)) return Failed(operation, shown, GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((by.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    tag.ReparseTag = 0;
  }
  if (IsLinkReparse(by.dwFileAttributes, tag.ReparseTag)) {
    info.type = FileType::kLink;
    info.mode = kTypeLink | 0777;
  } else if ((by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::kFolder;
    info.mode = kTypeFolder | 0755;
  } else {
    info.type = FileType::kRegular;
    const bool read_only = (by.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    FileMode bits = read_only ? 0400 : 0644;
    if (EndsWithProgramExtension(path)) bits |= read_only ? 0100 : 0111;
    info.mode = kTypeRegular | bits;
  }
  info.size = (static_cast<std::uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow;
  info.modified_seconds = UnixSeconds(by.ftLastWriteTime);
  info.device = by.dwVolumeSerialNumber;
  info.inode = (static_cast<std::uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow;
  return info;
}

// Whether the name itself is a link reparse point (wine follows Unix links
// even when told not to, but shows them in the name's attributes).
bool NameIsLink(const std::wstring& wide) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && [&] {
           WIN32_FIND_DATAW found{};
           HANDLE search = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found,
                                            FindExSearchNameMatch, nullptr, 0);
           if (search == INVALID_HANDLE_VALUE) return true;
           FindClose(search);
           return IsLinkReparse(found.dwFileAttributes, found.dwReserved0);
         }();
}

Result<FileInfo> StatWide(const std::wstring& wide, bool follow, std::string_view operation,
                          const std::string& path) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failed(operation, path, GetLastError());
  Result<FileInfo> info = InfoOfHandle(handle, path, operation, path);
  const bool elsewhere =
      !follow && info && info->type != FileType::kLink && win32::ReachedAnotherName(handle, wide);
  CloseHandle(handle);
  if (info && !follow && info->type != FileType::kLink && (elsewhere || NameIsLink(wide))) {
    info->type = FileType::kLink;
    info->mode = kTypeLink | 0777;
  }
  return info;
}

// Opens the wide path as Open and OpenAt do.
Result<Fd> OpenWide(const std::wstring& wide, OpenFlags flags, FileMode mode,
                    const std::string& path) {
  const bool write = HasFlag(flags, OpenFlags::kReadWrite);
  const bool create = HasFlag(flags, OpenFlags::kCreate);
  const bool no_follow = HasFlag(flags, OpenFlags::kNoFollow);
  DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
  DWORD disposition = OPEN_EXISTING;
  if (create) disposition = OPEN_ALWAYS;
  DWORD attributes = FILE_FLAG_BACKUP_SEMANTICS;
  if (no_follow) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (create && (mode & kOwnerWrite) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (no_follow && NameIsLink(wide)) return FailedErrno("open", path, ELOOP);
  HANDLE handle =
      CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const DWORD found = GetFileAttributesW(wide.c_str());
    // As on Linux: a folder opened for writing is EISDIR.
    if (code == ERROR_ACCESS_DENIED && write && found != INVALID_FILE_ATTRIBUTES &&
        (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return FailedErrno("open", path, EISDIR);
    }
    return Failed("open", path, code);
  }
  Result<Fd> fd = win32::AdoptHandle(handle, "open " + path);
  if (!fd) return fd;
  Result<FileInfo> info = InfoOfHandle(handle, path, "open", path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (no_follow && (info->type == FileType::kLink || win32::ReachedAnotherName(handle, wide))) {
    return FailedErrno("open", path, ELOOP);
  }
  if (HasFlag(flags, OpenFlags::kFolder) && info->type != FileType::kFolder) {
    return FailedErrno("open", path, ENOTDIR);
  }
  if (HasFlag(flags, OpenFlags::kTruncate) && info->type == FileType::kRegular && write &&
      info->size != 0) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
      return Failed("truncate", path, GetLastError());
    }
  }
  return fd;
}

// Sets or clears the read-only attribute of the name `wide` after `mode`.
Status SetReadOnly(const std::wstring& wide, FileMode mode, const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Failed("chmod", path, GetLastError());
  // Windows does not keep a folder from being written for the attribute.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  DWORD wanted = (mode & kOwnerWrite) == 0 ? attributes | FILE_ATTRIBUTE_READONLY
                                           : attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (wanted != attributes && !SetFileAttributesW(wide.c_str(), wanted)) {
    return Failed("chmod", path, GetLastError());
  }
  return {};
}

// Removes the file (or, with `folder`, the empty folder) `wide`; a read-only
// file is removed as on Linux, where the file's own mode does not matter.
Status RemoveWide(const std::wstring& wide, bool folder, std::string_view operation,
                  const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Failed(operation, path, GetLastError());
  const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!folder && is_folder && !is_link) return FailedErrno(operation, path, EISDIR);
  if (folder && !is_folder) return FailedErrno(operation, path, ENOTDIR);
  // A link to a folder is removed as the folder it looks like.
  auto remove = [&] {
    return is_folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
  };
  if (remove()) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (remove()) return {};
    code = GetLastError();
    SetFileAttributesW(wide.c_str(), attributes);
  }
  return Failed(operation, path, code);
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  Result<std::wstring> wide = win32::HostPath("stat", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return StatWide(*wide, true, "stat", path);
}

Result<FileInfo> Lstat(const std::string& path) {
  Result<std::wstring> wide = win32::HostPath("lstat", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return StatWide(*wide, false, "lstat", path);
}

Result<FileInfo> LstatAt(int dir_fd, const std::string& name, const std::string& path) {
  Result<std::wstring> wide = win32::PathAt(dir_fd, name, "lstat", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return StatWide(*wide, false, "lstat", path);
}

Result<FileInfo> StatFd(int fd, const std::string& path) {
  const HANDLE handle = win32::HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return Failed("stat", path, ERROR_INVALID_HANDLE);
  return InfoOfHandle(handle, path, "stat", path);
}

Result<Fd> Open(const std::string& path, OpenFlags flags, FileMode mode) {
  Result<std::wstring> wide = win32::HostPath("open", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return OpenWide(*wide, flags, mode, path);
}

Result<Fd> OpenAt(int dir_fd, const std::string& name, OpenFlags flags, const std::string& path) {
  Result<std::wstring> wide = win32::PathAt(dir_fd, name, "open", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return OpenWide(*wide, flags, 0666, path);
}

Status ChangeMode(int fd, FileMode mode, const std::string& path) {
  Result<std::string> at = win32::PathOfFd(fd, "chmod", path);
  if (!at) return std::unexpected(std::move(at.error()));
  Result<std::wstring> wide = win32::HostPath("chmod", *at);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return SetReadOnly(*wide, mode, path);
}

Status ChangeModeAt(int dir_fd, const std::string& name, FileMode mode, Links links,
                    const std::string& path) {
  Result<std::wstring> wide = win32::PathAt(dir_fd, name, "chmod", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  // As fchmodat with AT_SYMLINK_NOFOLLOW: a link's own mode cannot be set.
  if (links == Links::kNoFollow && NameIsLink(*wide)) {
    return FailedErrno("chmod", path, EOPNOTSUPP);
  }
  return SetReadOnly(*wide, mode, path);
}

Status Remove(const std::string& path) {
  Result<std::wstring> wide = win32::HostPath("remove", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return RemoveWide(*wide, false, "remove", path);
}

Status RemoveAt(int dir_fd, const std::string& name, Entry entry, const std::string& path) {
  Result<std::wstring> wide = win32::PathAt(dir_fd, name, "unlinkat", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  return RemoveWide(*wide, entry == Entry::kFolder, "unlinkat", path);
}

Result<std::string> WorkingFolder() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::unexpected(Error::FromWin32("getwd", GetLastError()));
  std::wstring wide(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, wide.data());
  if (length == 0 || length >= needed) {
    return std::unexpected(Error::FromWin32("getwd", GetLastError()));
  }
  wide.resize(length);
  Result<std::string> utf8 = Utf8FromWide(wide, "the working folder");
  if (!utf8) return std::unexpected(Wrap(std::move(utf8.error()), "getwd"));
  return utf8;
}

// No hint of this kind exists for an open handle.
void AdviseSequential(int) {}

Allocation AllocateAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  const HANDLE handle = win32::HandleOf(fd);
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(offset + length);
  if (handle != INVALID_HANDLE_VALUE &&
      SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation)) {
    return Allocation::kDone;
  }
  const DWORD code = GetLastError();
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? Allocation::kNoRoom
                                                                   : Allocation::kUnsupported;
}

void ReleaseAhead(int fd, std::uint64_t offset, std::uint64_t) {
  // The allocation shrinks back to what is written: the size if that is more.
  const HANDLE handle = win32::HandleOf(fd);
  LARGE_INTEGER size{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &size)) return;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart =
      std::max<LONGLONG>(size.QuadPart, static_cast<LONGLONG>(offset));
  (void)SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation);
}

}  // namespace support::paths
