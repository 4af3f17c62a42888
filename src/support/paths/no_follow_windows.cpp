// No-follow creation on Windows: a reparse point that is a link (a symbolic
// link or a junction) at the final name is refused, never followed.
#include <cerrno>

#include "support/base/win32.h"
#include "support/paths/no_follow.h"

namespace support::paths {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What is at a name itself, links not followed.
struct Found {
  bool exists = false;
  bool link = false;
  bool folder = false;
  DWORD links = 0;
  DWORD error = 0;
};

bool IsLinkReparse(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // Wine shows a Unix symbolic link as a reparse point without a tag.
  return tag == 0 || IsReparseTagNameSurrogate(tag);
}

Found Examine(const std::wstring& wide) {
  Found found;
  WIN32_FIND_DATAW data{};
  HANDLE search =
      FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    found.error = GetLastError();
    // FindFirstFileExW cannot look at a drive's root; the attributes can.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return found;
    data.dwFileAttributes = attributes;
    data.dwReserved0 = 0;
  } else {
    FindClose(search);
  }
  found.exists = true;
  found.error = 0;
  found.link = IsLinkReparse(data.dwFileAttributes, data.dwReserved0);
  found.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  found.links = 1;
  if (!found.link && !found.folder) {
    HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION by{};
    if (handle != INVALID_HANDLE_VALUE) {
      if (GetFileInformationByHandle(handle, &by)) found.links = by.nNumberOfLinks;
      found.link = win32::ReachedAnotherName(handle, wide);
      CloseHandle(handle);
    }
  }
  return found;
}

bool NotThere(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace

Result<int> CreateFileNoFollow(const std::string& path, FileMode mode, FileAccess access,
                               ExistingFile existing) {
  Result<std::wstring> wide = win32::HostPath("open", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  const Found before = Examine(*wide);
  if (before.link) return std::unexpected(Errorf("open {}: symbolic link not followed", path));
  if (before.folder) return std::unexpected(Error::FromErrno("open " + path, EISDIR));
  // Appending: every write goes to the end, as with O_APPEND.
  DWORD rights = existing == ExistingFile::kAppend
                     ? FILE_APPEND_DATA | SYNCHRONIZE | FILE_WRITE_ATTRIBUTES | READ_CONTROL
                     : GENERIC_WRITE;
  if (access == FileAccess::kReadWrite) rights |= GENERIC_READ;
  DWORD attributes = FILE_FLAG_OPEN_REPARSE_POINT;
  if ((mode & 0200) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  // A new file is made with CREATE_NEW, which never opens anything already
  // there; only a regular file found before is opened as it is.
  HANDLE handle = CreateFileW(wide->c_str(), rights, kShareAll, nullptr,
                              before.exists ? OPEN_EXISTING : CREATE_NEW, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      // Something appeared in the meantime; it is not written through.
      return std::unexpected(Errorf("open {}: not a regular file", path));
    }
    return std::unexpected(win32::Failed("open", path, code));
  }
  auto fail = [&](Error e) {
    CloseHandle(handle);
    return std::unexpected(std::move(e));
  };
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return fail(Errorf("open {}: not a regular file", path));
  }
  BY_HANDLE_FILE_INFORMATION by{};
  if (!GetFileInformationByHandle(handle, &by)) {
    return fail(win32::Failed("stat", path, GetLastError()));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((by.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
      IsLinkReparse(tag.FileAttributes, tag.ReparseTag)) {
    return fail(Errorf("open {}: symbolic link not followed", path));
  }
  if (win32::ReachedAnotherName(handle, *wide)) {
    return fail(Errorf("open {}: symbolic link not followed", path));
  }
  if ((by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(Errorf("open {}: not a regular file", path));
  }
  // A file with another name elsewhere (a hard link planted in a reused
  // folder) would receive the write under that name too.
  if (by.nNumberOfLinks > 1) return fail(Errorf("open {}: {}", path, kOtherLinks));
  const std::uint64_t size = (static_cast<std::uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow;
  if (existing == ExistingFile::kTruncate && size != 0) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
      return fail(win32::Failed("truncate", path, GetLastError()));
    }
  }
  Result<Fd> fd = win32::AdoptHandle(handle, "open " + path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return fd->release();
}

Status MakeFolderNoFollow(const std::string& path, FileMode) {
  Result<std::wstring> wide = win32::HostPath("mkdir", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (CreateDirectoryW(wide->c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
    return std::unexpected(win32::Failed("mkdir", path, code));
  }
  const Found found = Examine(*wide);
  if (found.link) return std::unexpected(Errorf("mkdir {}: symbolic link not followed", path));
  if (found.folder) return {};
  if (!found.exists) return std::unexpected(win32::Failed("mkdir", path, found.error));
  return std::unexpected(Errorf("mkdir {}: not a folder", path));
}

Status RefuseLink(const std::string& path) {
  Result<std::wstring> wide = win32::HostPath("lstat", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  const Found found = Examine(*wide);
  if (!found.exists) {
    if (NotThere(found.error)) return {};
    return std::unexpected(win32::Failed("lstat", path, found.error));
  }
  if (found.link) return std::unexpected(Errorf("{}: symbolic link not followed", path));
  if (found.folder) return std::unexpected(Errorf("{}: not a regular file", path));
  if (found.links > 1) return std::unexpected(Errorf("{}: {}", path, kOtherLinks));
  return {};
}

}  // namespace support::paths
