#include "adb/platform_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/base/fd.h"
#include "support/paths/paths.h"

// Generated from the files named by TARNWICK_PLATFORM_TOOLS_DIR.
std::span<const support::EmbeddedFile> CarriedPlatformTools();

namespace tarnwick::adb {

using support::Error;
using support::Status;

namespace {

// The paths DeployAssets created in this process; CleanAssets removes only
// these, so a file that was already beside the program stays there.
std::vector<std::string>& Deployed() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace

std::span<const support::EmbeddedFile> getAssets() {
  return CarriedPlatformTools();
}

Status DeployAssets() {
  return DeployAssets(getAssets(), support::paths::ExecutableDirectory());
}

Status CleanAssets() {
  return CleanAssets(getAssets(), support::paths::ExecutableDirectory());
}

Status DeployAssets(std::span<const support::EmbeddedFile> files, const std::string& dir) {
  for (const support::EmbeddedFile& file : files) {
    std::string target = support::paths::Join(dir, file.name);
    struct stat st {};
    // Present (or not inspectable for another reason): leave it alone.
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) continue;
    Deployed().push_back(target);
    Status written = support::WriteAll(
        fd, {reinterpret_cast<const char*>(file.content.data()), file.content.size()}, target);
    ::close(fd);
    if (!written) return written;
  }
  return {};
}

Status CleanAssets(std::span<const support::EmbeddedFile> files, const std::string& dir) {
  for (const support::EmbeddedFile& file : files) {
    std::string target = support::paths::Join(dir, file.name);
    auto& deployed = Deployed();
    auto ours = std::find(deployed.begin(), deployed.end(), target);
    if (ours == deployed.end()) continue;
    deployed.erase(ours);
    if (::unlink(target.c_str()) != 0) {
      return std::unexpected(Error::FromErrno("remove " + target, errno));
    }
  }
  return {};
}

}  // namespace tarnwick::adb
