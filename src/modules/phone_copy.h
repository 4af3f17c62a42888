// The copy step of the logs, temp and intrusion-logs modules: phone files
// whose names come from the phone, which a hostile phone chooses, copied
// under those names into a place of the acquisition.
//
// One rule set, in one order, for every file of a listing:
//   1. the listed folder itself is skipped;
//   2. the name is the path below the listed folder (or the whole phone
//      path), cleaned; a name that would climb out of its place is skipped
//      with an ERROR line;
//   3. a path the listing shows to be a folder gets its place in the store
//      (Store::MakePlace) but no copy: folders are never copied whole, so
//      every host name is one that was checked;
//   4. the store copies the file (and may refuse a name it cannot hold);
//   5. a failure is an ERROR line (one the host's storage refused, or a copy
//      cut short other than at the bounds of 6, also fails the module), except a file the phone
//      does not have (an INFO line) and, where the module says so, files the phone refuses to give
//      ("Permission denied", no line);
//   6. every copy is bounded by kListedFileTimeLimit and
//      kListedFileSizeLimitBytes, since a listed name may be one whose read
//      never ends (a readable /proc/kmsg, a FIFO or a device in the folder,
//      a file that keeps growing): a copy cut there keeps what arrived, is
//      named incomplete, and the cut is a WARNING line; a FIFO or socket
//      that adb pull skips is a WARNING line too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/module.h"
#include "support/base/error.h"
#include "support/paths/local.h"

namespace tarnwick::modules {

struct PhoneFolderCopy {
  std::string_view what;          // "log file", "temp file", ...: in messages
  std::string_view place;         // the artefacts' folder: "logs", "tmp", ...
  std::string_view phone_folder;  // names are taken below it; "" keeps the whole phone path
  bool silent_refusals = false;   // files the phone refuses to give are skipped without a word
};

// The bounds of one listed file's copy. Log, temporary and intrusion-log
// files are rarely above a few hundred megabytes; three minutes carry about
// 3 GB over USB 2 (a file that large still comes whole unless the link is
// slower), and 4 GiB is more than any of them holds while keeping a device
// that never ends (/dev/zero) from filling the acquisition's disk.
inline constexpr std::chrono::milliseconds kListedFileTimeLimit = std::chrono::minutes(3);
inline constexpr std::uint64_t kListedFileSizeLimitBytes = std::uint64_t{4} << 30;

// For tests: other bounds for the copies of listed files.
void SetListedFileLimitsForTesting(std::chrono::milliseconds time, std::uint64_t bytes);

// What CopyListedFiles did.
struct ListedCopies {
  size_t whole = 0;  // files copied whole
  // The first copy that the host's storage refused (a full or failing
  // disk), or that was cut short other than at its limits (the phone went
  // away, the copy differs from what the phone holds): what the phone gave
  // was not kept whole, so the module fails.
  std::optional<support::Error> failure;
  // The module's outcome: that failure, or success.
  support::Status Outcome() const {
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

// Copies the files of `listing` (phone paths) by the rules above, the
// rest also after a refused write.
ListedCopies CopyListedFiles(RunContext& context, const PhoneFolderCopy& copy,
                             const std::vector<std::string>& listing);

// LocalName joins a phone path (its leading "/" does not make it absolute)
// under a host folder, resolves "." and "..", and returns the result
// relative to that folder: "/data/anr/x.txt" gives "data/anr/x.txt", "/"
// gives ".". Nothing when the result would leave the folder or fails the
// local-path test under `rules` (backslashes, drive prefixes and reserved
// device names under the Windows rules).
std::optional<std::string> LocalName(
    std::string_view phone_path, support::paths::PathRules rules = support::paths::kHostPathRules);

// The listed paths that are folders by the listing's own evidence: they end
// with "/" or other listed paths lie below them. Their files are listed on
// their own, so a folder needs no copy of its own (an entry "a" beside "a/b"
// could not be unpacked).
std::set<std::string> ListedFolders(const std::vector<std::string>& listing);

}  // namespace tarnwick::modules
