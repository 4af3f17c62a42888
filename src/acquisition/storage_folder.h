// Rules for a reused acquisition folder: what -output may name.
#pragma once

#include <string>

#include "support/base/error.h"

namespace tarnwick::acquisition {

// Files at the top of a folder that mark an earlier acquisition in it.
inline constexpr const char* kAcquisitionMarkers[] = {"acquisition.json", "hashes.csv",
                                                      "command.log"};

// CheckReusedFolder accepts an existing folder for a new acquisition. It
// fails with "the acquisition folder <quoted folder> contains the program
// directory <quoted directory>" when the folder is the program directory or
// one of its ancestors (the manifest would make the program read-only, and
// secure storage would zip and delete it), and with "the acquisition folder
// <quoted folder> holds an earlier acquisition: <quoted file>" when one of
// kAcquisitionMarkers is there or in any folder below it (a link included,
// a folder not; links to folders are not followed), so earlier evidence is
// neither overwritten nor taken into the new acquisition. Other content is
// accepted and kept.
support::Status CheckReusedFolder(const std::string& folder, const std::string& program_directory);

// FolderContains tells whether `folder` is `directory` or one of its
// ancestors, by file identity, so relative paths, "." and links to folders
// are seen through. False when either cannot be examined.
bool FolderContains(const std::string& folder, const std::string& directory);

}  // namespace tarnwick::acquisition
