// What a run itself wrote into its acquisition folder. A reused folder also
// holds what was there before; only the run's own files are hashed, made
// read-only, zipped and removed.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tarnwick::acquisition {

struct RunFiles {
  // Files and the folders the run made, by their names inside the
  // acquisition folder: "/"-separated, lexically cleaned, no leading "./".
  std::set<std::string> files;
  std::set<std::string> folders;

  void AddFile(std::string_view name);
  void RemoveFile(std::string_view name);
  void AddFolder(std::string_view name);
  // Whether `folder` ("" for the acquisition folder itself) holds one of the
  // run's files at any depth, or is one of the run's folders.
  bool Reaches(std::string_view folder) const;
};

}  // namespace tarnwick::acquisition
