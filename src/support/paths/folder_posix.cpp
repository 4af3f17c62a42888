#include "support/paths/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace support::paths {

FolderListing ListFolder(int dir_fd, const std::string& path) {
  FolderListing listing;
  // The directory stream owns its descriptor, so it reads through a copy and
  // the caller's descriptor survives closedir.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (dir == nullptr) {
    listing.error = Error::FromErrno("open " + path, errno);
    if (copy >= 0) ::close(copy);
    return listing;
  }
  // A copy shares the read position; start from the first entry whatever
  // the caller did with the descriptor before.
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.error = Error::FromErrno("readdir " + path, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  ::closedir(dir);
  // std::string compares through memcmp: byte order.
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

}  // namespace support::paths
