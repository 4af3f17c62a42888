#include "acquisition/storage_folder.h"

#include "support/base/quote.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

bool FolderContains(const std::string& folder, const std::string& directory) {
  auto target = support::paths::Stat(folder);
  if (!target) return false;
  std::string path = directory.empty() ? "." : directory;
  auto current = support::paths::Stat(path);
  if (!current) return false;
  for (;;) {
    if (current->SameFileAs(*target)) return true;
    path += "/..";
    auto parent = support::paths::Stat(path);
    if (!parent) return false;
    if (parent->SameFileAs(*current)) return false;  // at "/"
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
    // A folder of that name is not an acquisition file; anything else is.
    auto found = support::paths::Lstat(path);
    if (found && found->type != support::paths::FileType::kFolder) {
      return std::unexpected(
          support::Errorf("the acquisition folder {} holds an earlier acquisition: {}",
                          support::Quote(folder), support::Quote(path)));
    }
  }
  return {};
}

}  // namespace tarnwick::acquisition
