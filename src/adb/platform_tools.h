// Platform tool files that the executable carries (adb and its libraries on
// hosts where adb is not installed separately) and writes next to itself at
// start-up. On Linux the carried list is empty: adb comes from the system.
#pragma once

#include <span>
#include <string>

#include "support/base/error.h"
#include "support/embedded.h"

namespace tarnwick::adb {

// The carried files, in deployment order.
std::span<const support::EmbeddedFile> getAssets();

// Writes each carried file into the program directory unless a file of that
// name is already there (existing files are never compared or overwritten;
// files that cannot be created are skipped silently). Fails only when a write
// fails, with that error; the partly written file stays.
support::Status DeployAssets();
support::Status DeployAssets(std::span<const support::EmbeddedFile> files, const std::string& dir);

// Removes, in order, each carried file that DeployAssets wrote into the
// program directory during this run (a file that was there before is left
// alone); the first removal that fails ends the operation with its error.
support::Status CleanAssets();
support::Status CleanAssets(std::span<const support::EmbeddedFile> files, const std::string& dir);

}  // namespace tarnwick::adb
