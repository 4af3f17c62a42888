#include "support/base/utf16.h"
#include "support/base/win32.h"
#include "support/paths/paths.h"

namespace support::paths {

Result<std::string> ExecutablePath() {
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (length == 0) {
      return std::unexpected(Error::FromWin32("GetModuleFileNameW", GetLastError()));
    }
    // A path that does not fit is cut and the whole buffer used: try larger.
    if (length < wide.size()) {
      wide.resize(length);
      break;
    }
    if (wide.size() >= 32768) {
      return std::unexpected(Error::FromWin32("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    }
    wide.resize(wide.size() * 2);
  }
  std::wstring_view path = wide;
  if (path.starts_with(L"\\\\?\\") && !path.starts_with(L"\\\\?\\UNC\\")) path.remove_prefix(4);
  Result<std::string> utf8 = Utf8FromWide(path, "the executable's path");
  if (!utf8) return std::unexpected(Wrap(std::move(utf8.error()), "GetModuleFileNameW"));
  return utf8;
}

std::string ExecutableDirectory() {
  auto path = ExecutablePath();
  if (!path) return "";
  // The part before the last backslash or slash.
  const size_t separator = path->find_last_of("\\/");
  if (separator == std::string::npos) return "";
  // A drive's root keeps its separator: "C:\".
  if (separator == 2 && (*path)[1] == ':') return path->substr(0, 3);
  return path->substr(0, separator);
}

}  // namespace support::paths
