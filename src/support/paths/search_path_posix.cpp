#include <cstdlib>

#include "support/base/strings.h"
#include "support/paths/search_path.h"

namespace support::paths {

std::vector<std::string> ProgramSearchPath() {
  std::vector<std::string> folders;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return folders;
  for (std::string_view folder : Split(path, ":")) folders.emplace_back(folder);
  return folders;
}

bool IsAbsolutePath(std::string_view path) {
  return path.starts_with('/');
}

}  // namespace support::paths
