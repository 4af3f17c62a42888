// What the logs, temp and intrusion-logs modules share: copying phone files
// whose names come from the phone, which a hostile phone chooses, into a
// sub-folder of the acquisition or entries of the archive.
//
// Names are checked lexically before any host path is built from them, and
// nothing on the host is written through a link a pulled folder could hold.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"
#include "support/paths/local.h"

namespace tarnwick::acquisition {
class Acquisition;
}

namespace tarnwick::modules {

// Streaming mode, as every module tests it: StreamingMode set and an
// encrypted writer present.
bool Streaming(const acquisition::Acquisition& acquisition);

// LocalName joins a phone path (its leading "/" does not make it absolute)
// under a host folder, resolves "." and "..", and returns the result
// relative to that folder: "/data/anr/x.txt" gives "data/anr/x.txt", "/"
// gives ".". Nothing when the result would leave the folder or fails the
// local-path test under `rules` (backslashes, drive prefixes and reserved
// device names under the Windows rules).
std::optional<std::string> LocalName(
    std::string_view phone_path, support::paths::PathRules rules = support::paths::kHostPathRules);

// MakeFolders creates the folders of `relative_folder` below `base` (which is
// created too when missing), one level at a time, never through a link.
// Fails with the error of the level that could not be made.
support::Status MakeFolders(const std::string& base, std::string_view relative_folder);

// The sub-folder rule of InitStorage: `storage_path` joined with `name`,
// created (0755) when `storage_path` is not empty; an existing folder is
// fine. Fails with "failed to create <what> folder: <error>".
support::Result<std::string> InitSubfolder(const std::string& storage_path, std::string_view name,
                                           std::string_view what);

// PullFile copies the phone path `remote` to `local` with adb pull. A
// `local` that already is a folder counts as done and is left alone: the
// folder holding it was pulled before and brought its content along, and
// adb would nest a second copy inside it. A link or special file at `local`
// is refused, never written through. Returns nothing on success, else the
// text to report: adb's output trimmed of white space (the failure's own
// text when adb printed nothing), or the refusal.
std::optional<std::string> PullFile(const std::string& remote, const std::string& local);

// The listed paths that are folders by the listing's own evidence: they end
// with "/" or other listed paths lie below them. Their files are listed on
// their own, so a folder needs no archive entry of its own (an entry "a"
// beside "a/b" could not be unpacked).
std::set<std::string> ListedFolders(const std::vector<std::string>& listing);

// Whether adb's text or error says the phone refused the file, in any letter case.
bool SaysPermissionDenied(std::string_view text);

}  // namespace tarnwick::modules
