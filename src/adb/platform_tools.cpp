#include "adb/platform_tools.h"

#include <algorithm>
#include <string>
#include <vector>

#include "adb/adb_program.h"
#include "support/base/write_file.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"

// Generated from the files named by TARNWICK_PLATFORM_TOOLS_DIR.
std::span<const support::EmbeddedFile> CarriedPlatformTools();

namespace tarnwick::adb {

using support::Status;

std::span<const support::EmbeddedFile> getAssets() {
  return CarriedPlatformTools();
}

Status DeployAssets(DeployedAssets& deployed) {
  return DeployAssets(getAssets(), support::paths::ExecutableDirectory(), deployed);
}

Status CleanAssets(DeployedAssets& deployed) {
  return CleanAssets(getAssets(), support::paths::ExecutableDirectory(), deployed);
}

Status DeployAssets(std::span<const support::EmbeddedFile> files, const std::string& dir,
                    DeployedAssets& deployed) {
  for (const support::EmbeddedFile& file : files) {
    std::string target = JoinHostPath(dir, file.name);
    // Present (or not inspectable for another reason): leave it alone.
    auto found = support::paths::Lstat(target);
    if (found || found.error().kind() != support::ErrorKind::kNotFound) continue;
    auto written = support::WriteFile(
        target, {reinterpret_cast<const char*>(file.content.data()), file.content.size()},
        support::Sync::kNo, support::OnFailure::kKeep, 0755, support::Existing::kKeep);
    if (!written && written.error().step == support::WriteStep::kCreate) continue;
    deployed.push_back(target);
    if (!written) return std::unexpected(std::move(written.error().error));
  }
  return {};
}

Status CleanAssets(std::span<const support::EmbeddedFile> files, const std::string& dir,
                   DeployedAssets& deployed) {
  for (const support::EmbeddedFile& file : files) {
    std::string target = JoinHostPath(dir, file.name);
#ifdef _WIN32
    // On Windows the three are removed whether this run deployed them or
    // found them already there.
    std::erase(deployed, target);
#else
    auto ours = std::find(deployed.begin(), deployed.end(), target);
    if (ours == deployed.end()) continue;
    deployed.erase(ours);
#endif
    if (Status removed = support::paths::Remove(target); !removed) return removed;
  }
  return {};
}

}  // namespace tarnwick::adb
