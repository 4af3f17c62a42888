#include "adb/adb_program.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "log/logger.h"
#include "support/base/strings.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"
#include "support/paths/search_path.h"

namespace tarnwick::adb {

namespace {

#ifndef _WIN32
constexpr std::string_view kAdbName = "adb";

bool IsExecutableFile(const std::string& path) {
  auto st = support::paths::Stat(path);
  return st && st->type == support::paths::FileType::kRegular && (st->mode & 0111) != 0;
}

std::optional<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view dir : support::Split(path, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = support::paths::Join(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}
#endif

bool IsRegularFile(const std::string& path) {
  auto st = support::paths::Stat(path);
  return st && st->type == support::paths::FileType::kRegular;
}

}  // namespace

std::string JoinHostPath(std::string_view folder, std::string_view name) {
#ifdef _WIN32
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
#else
  return support::paths::Join(folder, name);
#endif
}

support::Result<std::string> FindAdbExe(const ProgramHost& host) {
  constexpr std::string_view kName = "adb.exe";
  std::optional<std::string> first;
  for (const std::string& folder : host.search_path) {
    if (!support::paths::IsAbsolutePath(folder)) continue;
    std::string candidate = JoinHostPath(folder, kName);
    if (IsRegularFile(candidate)) {
      first = std::move(candidate);
      break;
    }
  }
  if (first && host.working_folder) {
    const auto local = support::paths::Stat(JoinHostPath(*host.working_folder, kName));
    if (local && local->type == support::paths::FileType::kRegular) {
      const auto found = support::paths::Stat(*first);
      if (!found || !found->SameFileAs(*local)) first.reset();
    }
  }
  if (first) return *first;
  if (!host.executable_path) return std::unexpected(host.executable_path.error());
  const std::string& exe = *host.executable_path;
  const size_t separator = exe.find_last_of("\\/");
  std::string beside = separator == std::string::npos
                           ? std::string(kName)
                           : JoinHostPath(exe.substr(0, separator), kName);
  if (!support::paths::Stat(beside)) {
    log::Debugf("ADB doesn't exist at {}", beside);
    return support::Fail("Impossible to find ADB");
  }
  return beside;
}

support::Result<std::string> FindAdbProgram() {
#ifdef _WIN32
  return FindAdbExe({support::paths::ProgramSearchPath(), support::paths::WorkingFolder(),
                     support::paths::ExecutablePath()});
#else
  if (auto found = LookPath(kAdbName)) return *found;
  auto exe = support::paths::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  std::string beside = support::paths::Join(exe->substr(0, exe->rfind('/') + 1), kAdbName);
  if (!support::paths::Stat(beside)) {
    log::Debugf("ADB doesn't exist at {}", beside);
    return support::Fail("Impossible to find ADB");
  }
  return beside;
#endif
}

}  // namespace tarnwick::adb
