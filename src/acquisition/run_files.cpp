// The run's own files in its acquisition folder.
#include "acquisition/run_files.h"

#include "support/paths/paths.h"

namespace tarnwick::acquisition {

namespace {

std::string Cleaned(std::string_view name) {
  std::string clean = support::paths::Clean(name);
  return clean == "." ? std::string() : clean;
}

// Whether some name in `names` lies below `folder` (or is it).
bool AnyBelow(const std::set<std::string>& names, const std::string& folder) {
  if (folder.empty()) return !names.empty();
  if (names.contains(folder)) return true;
  const std::string prefix = folder + "/";
  auto it = names.lower_bound(prefix);
  return it != names.end() && it->starts_with(prefix);
}

}  // namespace

void RunFiles::AddFile(std::string_view name) {
  files.insert(Cleaned(name));
}

void RunFiles::RemoveFile(std::string_view name) {
  files.erase(Cleaned(name));
}

void RunFiles::AddFolder(std::string_view name) {
  if (std::string clean = Cleaned(name); !clean.empty()) folders.insert(std::move(clean));
}

bool RunFiles::Reaches(std::string_view folder) const {
  const std::string clean = Cleaned(folder);
  return AnyBelow(files, clean) || AnyBelow(folders, clean);
}

}  // namespace tarnwick::acquisition
