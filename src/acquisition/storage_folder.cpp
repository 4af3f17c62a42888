#include "acquisition/storage_folder.h"

#include <sys/stat.h>

#include "support/base/quote.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

bool FolderContains(const std::string& folder, const std::string& directory) {
  struct stat target;
  if (::stat(folder.c_str(), &target) != 0) return false;
  std::string path = directory.empty() ? "." : directory;
  struct stat current;
  if (::stat(path.c_str(), &current) != 0) return false;
  for (;;) {
    if (current.st_dev == target.st_dev && current.st_ino == target.st_ino) return true;
    path += "/..";
    struct stat parent;
    if (::stat(path.c_str(), &parent) != 0) return false;
    if (parent.st_dev == current.st_dev && parent.st_ino == current.st_ino) return false;  // at "/"
    current = parent;
  }
}

support::Status CheckReusedFolder(const std::string& folder, const std::string& program_directory) {
  if (FolderContains(folder, program_directory)) {
    return std::unexpected(
        support::Errorf("the acquisition folder {} contains the program directory {}",
                        support::Quote(folder), support::Quote(program_directory)));
  }
  for (const char* marker : kAcquisitionMarkers) {
    const std::string path = support::paths::Join(folder, marker);
    struct stat st;
    // A folder of that name is not an acquisition file; anything else is.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return std::unexpected(
          support::Errorf("the acquisition folder {} holds an earlier acquisition: {}",
                          support::Quote(folder), support::Quote(path)));
    }
  }
  return {};
}

}  // namespace tarnwick::acquisition
