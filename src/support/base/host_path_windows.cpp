#include <string>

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
  if (wide->size() < kPlainPathLimit) return wide;
  // Long: the "\\?\" form, which Windows takes as it is, so it must be
  // absolute and clean first.
  const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::unexpected(Failed(operation, path, GetLastError()));
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    return std::unexpected(Failed(operation, path, GetLastError()));
  }
  full.resize(length);
  if (full.size() < kPlainPathLimit) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace support::win32
