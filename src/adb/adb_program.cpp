#include "adb/adb_program.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "log/logger.h"
#include "support/base/strings.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"

namespace tarnwick::adb {

namespace {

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

}  // namespace

support::Result<std::string> FindAdbProgram() {
  if (auto found = LookPath(kAdbName)) return *found;
  auto exe = support::paths::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  std::string beside = support::paths::Join(exe->substr(0, exe->rfind('/') + 1), kAdbName);
  if (!support::paths::Stat(beside)) {
    log::Debugf("ADB doesn't exist at {}", beside);
    return support::Fail("Impossible to find ADB");
  }
  return beside;
}

}  // namespace tarnwick::adb
