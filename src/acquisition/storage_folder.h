// Rules for a reused acquisition folder: what -output may name, and what
// it held besides the run's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/run_files.h"
#include "support/base/error.h"
#include "support/paths/file_system.h"

namespace tarnwick::acquisition {

// Files at the top of a folder that mark an earlier acquisition in it.
inline constexpr const char* kAcquisitionMarkers[] = {"acquisition.json", "hashes.csv",
                                                      "command.log"};

// CheckReusedFolder accepts an existing folder for a new acquisition. It
// fails, quoting both, when the folder is the program directory or one of
// its ancestors (the manifest would make the program read-only, and secure
// storage would zip and delete it), and, quoting the folder and the file,
// when one of kAcquisitionMarkers is there or in any folder below it (a
// link included, a folder not; links to folders are not followed), so
// earlier evidence is neither overwritten nor taken into the new
// acquisition. Other content is accepted and kept.
support::Status CheckReusedFolder(const std::string& folder, const std::string& program_directory);

// A path of a reused acquisition folder that is not the run's.
struct OtherFile {
  std::string path;  // below the folder, "/"-separated
  // What is at the path itself, a link not followed.
  support::paths::FileType type = support::paths::FileType::kOther;
  std::uint64_t bytes = 0;  // a regular file's size
};

// OtherFiles lists what is below `folder` and not the run's (`own`): every
// file, link or other non-folder not in `own.files`, and every folder that
// `own` does not reach, depth first in byte order, links not followed, as
// deep as CheckReusedFolder looks. Names and sizes only; nothing is read. A
// folder that cannot be listed is logged and its content left out.
std::vector<OtherFile> OtherFiles(const std::string& folder, const RunFiles& own);

// FolderContains tells whether `folder` is `directory` or one of its
// ancestors, by file identity, so relative paths, "." and links to folders
// are seen through. False when either cannot be examined.
bool FolderContains(const std::string& folder, const std::string& directory);

}  // namespace tarnwick::acquisition
