#include <algorithm>

#include "support/base/utf16.h"
#include "support/base/win32.h"
#include "support/paths/folder.h"

namespace support::paths {

FolderListing ListFolder(int dir_fd, const std::string& path) {
  FolderListing listing;
  Result<std::string> folder = win32::PathOfFd(dir_fd, "open", path);
  if (!folder) {
    listing.error = std::move(folder.error());
    return listing;
  }
  std::string pattern = std::move(*folder);
  if (!pattern.empty() && pattern.back() != '\\') pattern.push_back('\\');
  pattern.push_back('*');
  Result<std::wstring> wide = win32::HostPath("open", pattern);
  if (!wide) {
    listing.error = std::move(wide.error());
    return listing;
  }
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileExW(wide->c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // An empty folder without even "." (a drive's root) lists nothing.
    if (code != ERROR_FILE_NOT_FOUND) listing.error = win32::Failed("open", path, code);
    return listing;
  }
  for (;;) {
    std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") {
      Result<std::string> utf8 = Utf8FromWide(name, "a name in the folder");
      if (utf8) {
        listing.names.push_back(std::move(*utf8));
      } else if (!listing.error) {
        listing.error = Wrap(std::move(utf8.error()), "readdir " + path);
      }
    }
    if (!FindNextFileW(search, &entry)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES && !listing.error) {
        listing.error = win32::Failed("readdir", path, code);
      }
      break;
    }
  }
  FindClose(search);
  // std::string compares through memcmp: byte order.
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

}  // namespace support::paths
