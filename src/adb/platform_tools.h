// Platform tool files that the executable carries (adb and its libraries on
// hosts where adb is not installed separately) and writes next to itself at
// start-up. On Linux the carried list is empty: adb comes from the system.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "support/base/error.h"
#include "support/embedded.h"

namespace tarnwick::adb {

// The carried files, in deployment order.
std::span<const support::EmbeddedFile> getAssets();

// The carried files a deployment wrote, in order: the only ones CleanAssets
// removes (but on Windows), so that a file that was already beside the
// program stays there.
// The run's client keeps them (ADB::New, ADB::RemoveDeployedTools).
using DeployedAssets = std::vector<std::string>;

// Writes each carried file into the program directory unless a file of that
// name is already there (existing files are never compared or overwritten;
// files that cannot be created are skipped silently), noting in `deployed`
// each file it wrote. Fails only when a write fails, with that error; the
// partly written file stays, and is noted.
support::Status DeployAssets(DeployedAssets& deployed);
support::Status DeployAssets(std::span<const support::EmbeddedFile> files, const std::string& dir,
                             DeployedAssets& deployed);

// Removes, in order, each carried file that `deployed` notes in the program
// directory (forgetting it there); the first removal that fails ends the
// operation with its error. On Windows every carried file is removed from
// the program directory, whether `deployed` notes it or not: a missing one
// also ends the operation with its error.
support::Status CleanAssets(DeployedAssets& deployed);
support::Status CleanAssets(std::span<const support::EmbeddedFile> files, const std::string& dir,
                            DeployedAssets& deployed);

}  // namespace tarnwick::adb
