// Listing a folder that is already open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/base/error.h"

namespace support::paths {

struct FolderListing {
  // The entries but "." and "..", in ascending byte order of their names.
  std::vector<std::string> names;
  // The system error of opening or reading the folder, naming `path`;
  // `names` then holds what was read before the failure.
  std::optional<Error> error;
};

// ListFolder reads the names in the folder open at `dir_fd`, which stays open
// and usable for *at() calls; `path` only names the folder in errors.
FolderListing ListFolder(int dir_fd, const std::string& path);

}  // namespace support::paths
