/*
 * Converts UTF-8 host paths into wide paths for Windows calls, and open handles back into UTF-8
 * paths. HostPath is the gate in the first direction: it checks the text, converts it strictly and
 * adds the long prefix only when length demands it. PathAt joins both directions: PathOfFd gives
 * the folder's path, the name is appended, and the result goes through HostPath.
 * ReachedAnotherName is for after an open, as it needs the handle as well as the path asked for.
 */
#include <string>
#include <vector>

#include "support/base/utf16.h"
#include "support/base/win32.h"
#include "support/base/windows_names.h"

namespace support::win32 {

namespace {

// Paths at least this long get the "\\?\" form: MAX_PATH less room for the
// 8.3 name that a folder's path must leave.
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

}  // namespace

std::string WhyNotHostPath(std::string_view path) {
  return WhyNotWindowsPath(path);
}

Error Failed(std::string_view operation, std::string_view path, DWORD code) {
  return Error::FromWin32(fmt::format("{} {}", operation, path), code);
}

Result<std::wstring> HostPath(std::string_view operation, const std::string& path) {
  if (std::string why = WhyNotWindowsPath(path); !why.empty()) {
    return std::unexpected(Errorf("{} {}: {}", operation, path, why));
  }
  Result<std::wstring> wide = WideFromUtf8(path, "the name");
  if (!wide)
    return std::unexpected(Wrap(std::move(wide.error()), fmt::format("{} {}", operation, path)));
  // With MAX_PATH at 260 the limit is 248, so 247 units still go out as given, and a relative path
  // stays relative.
  if (wide->size() < kPlainPathLimit) return wide;
  // Long: the "\\?\" form, which Windows takes as it is, so it must be
  // absolute and clean first.
  const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::unexpected(Failed(operation, path, GetLastError()));
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  // The sizing call counts the terminating null while a successful second call does not, so
  // success means length < needed. A larger value says the path no longer fits, as when the
  // working folder changed between the calls.
  if (length == 0 || length >= needed) {
    return std::unexpected(Failed(operation, path, GetLastError()));
  }
  full.resize(length);
  // Resolving ".." can shorten the path enough for the plain form.
  if (full.size() < kPlainPathLimit) return full;
  // "\\server\share\x" becomes "\\?\UNC\server\share\x": the two leading backslashes give way to
  // the prefix.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool ReachedAnotherName(HANDLE handle, std::wstring_view asked) {
  const size_t cut = asked.find_last_of(L"\\/");
  const std::wstring_view last = cut == std::wstring_view::npos ? asked : asked.substr(cut + 1);
  // A path ending in a separator, "." or ".." gives no name to compare. A "~" may mark a short
  // name, whose long form differs without any link.
  if (last.empty() || last == L"." || last == L".." || last.find(L'~') != std::wstring_view::npos) {
    return false;
  }
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  // FileNameLength counts bytes and the name need not end in a null, so the view takes its length
  // from there.
  const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  const size_t at = name.find_last_of(L'\\');
  const std::wstring_view got = at == std::wstring_view::npos ? name : name.substr(at + 1);
  if (got.empty()) return false;  // a volume's root
  // Case is ignored: "README.txt" opened as "readme.TXT" is the same name.
  return CompareStringOrdinal(got.data(), static_cast<int>(got.size()), last.data(),
                              static_cast<int>(last.size()), TRUE) != CSTR_EQUAL;
}

Result<std::string> PathOfFd(int fd, std::string_view operation, std::string_view path) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(Failed(operation, path, ERROR_INVALID_HANDLE));
  }
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, wide.data(), static_cast<DWORD>(wide.size()), 0);
    if (length == 0) return std::unexpected(Failed(operation, path, GetLastError()));
    // On success the length leaves out the null, so it is below the buffer size; otherwise it is
    // the size needed. The loop asks again because the path may have grown in between.
    if (length < wide.size()) {
      wide.resize(length);
      break;
    }
    wide.resize(length + 1);
  }
  std::wstring_view plain = wide;
  // Declared outside the branch because `plain` may view it until the conversion below.
  std::wstring unc;
  if (plain.starts_with(L"\\\\?\\UNC\\")) {
    // The prefix is 8 units long: "\\?\UNC\server\share" becomes "\\server\share".
    unc = L"\\\\" + std::wstring(plain.substr(8));
    plain = unc;
  } else if (plain.starts_with(L"\\\\?\\")) {
    plain.remove_prefix(4);
  }
  Result<std::string> utf8 = Utf8FromWide(plain, "the folder's path");
  if (!utf8)
    return std::unexpected(Wrap(std::move(utf8.error()), fmt::format("{} {}", operation, path)));
  return utf8;
}

Result<std::wstring> PathAt(int dir_fd, const std::string& name, std::string_view operation,
                            const std::string& path) {
  if (dir_fd < 0) return HostPath(operation, name);
  // The name is checked alone too: the folder's own path is what Windows
  // gave, the name is what the caller gave.
  if (std::string why = WhyNotWindowsPath(name); !why.empty()) {
    return std::unexpected(Errorf("{} {}: {}", operation, path, why));
  }
  Result<std::string> folder = PathOfFd(dir_fd, operation, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::string joined = std::move(*folder);
  // A drive's root already ends in a backslash: "C:\" and "a/b" give "C:\a\b".
  if (!joined.empty() && joined.back() != '\\') joined.push_back('\\');
  for (char c : name) joined.push_back(c == '/' ? '\\' : c);
  // The folder's part came from Windows and passes; the name passed above.
  return HostPath(operation, joined);
}

}  // namespace support::win32
