#include <windows.h>

#include "support/base/utf16.h"
#include "support/paths/search_path.h"

namespace support::paths {

std::vector<std::string> ProgramSearchPath() {
  std::vector<std::string> folders;
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return folders;
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  // ';' separates entries except inside double quotes, which are dropped.
  std::wstring folder;
  bool quoted = false;
  auto flush = [&] {
    // A folder whose name is not UTF-16 names nothing this program can reach.
    if (auto utf8 = Utf8FromWide(folder, "a PATH entry")) folders.push_back(std::move(*utf8));
    folder.clear();
  };
  for (wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      flush();
    } else {
      folder += c;
    }
  }
  flush();
  return folders;
}

bool IsAbsolutePath(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;  // UNC
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive && path[1] == ':' && separator(path[2]);
}

}  // namespace support::paths
