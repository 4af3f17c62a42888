// Walking a folder tree below an open folder without following a symbolic
// link anywhere in it: every entry is examined where it is (a link is seen
// as a link), every subfolder is opened below its parent without following
// a link, so a link planted anywhere below the root leads nowhere. Which
// entries are looked at, the order of the visits, how deep the walk goes and
// when it stops are the caller's; what the walk meets is reported to the
// caller's WalkVisitor and never logged here.
#pragma once

#include <climits>
#include <string>

#include "support/base/error.h"
#include "support/base/fd.h"
#include "support/paths/file_system.h"

namespace support::paths {

enum class WalkOrder {
  // Each folder's entries in ascending byte order of their names; a
  // subfolder's tree is walked as soon as its entry has been visited.
  kDepthFirst,
  // Each folder's entries in ascending byte order of their names, all of
  // them; then the trees of its subfolders, in the same order.
  kEntriesFirst,
};

// What a visit tells the walk.
enum class Visit {
  kContinue,  // go on; a folder's tree is walked
  kSkip,      // go on without walking this folder's tree (the same as kContinue for a file)
  kStop,      // end the walk at once; nothing more is visited or reported
};

// What the walk could not do. Each is reported once, with the error of the
// call that failed ("<operation> <shown path>: <reason>", kind and errno kept).
enum class WalkProblem {
  // A folder could not be listed, or not to its end; the entries read
  // before the failure are still visited unless the report stops the walk.
  // The root is shown as WalkOptions::root_shown.
  kNotListed,
  // An entry could not be examined; it is not visited.
  kNotExamined,
  // A folder entry was visited but could not be opened below its parent
  // (a link or another file put in its place, no permission); its tree is
  // not walked.
  kNotOpened,
};

inline constexpr int kNoDepthLimit = INT_MAX;

struct WalkOptions {
  WalkOrder order = WalkOrder::kDepthFirst;
  // The root's entries are at depth 1, theirs at depth 2, and so on. A
  // folder entry deeper than this is handed to WalkVisitor::TooDeep instead
  // of Entry and its tree is not walked; the bound keeps the descriptors a
  // hostile tree can make the walk hold open.
  int max_depth = kNoDepthLimit;
  // Names the root folder in reports about the root itself.
  std::string root_shown = ".";
  // Entries are shown as Join(prefix, relative): "" shows relative paths.
  std::string prefix;
};

class WalkFolder;  // a folder open during the walk; defined by the platform's source

// WalkEntry is one entry met by the walk, valid during the call it is handed
// to.
class WalkEntry {
 public:
  WalkEntry(const WalkFolder& folder, const std::string& name, const std::string& relative,
            const std::string& shown, const FileInfo& info, int depth)
      : name(name), relative(relative), shown(shown), info(info), depth(depth), folder_(folder) {}

  const std::string& name;      // in its folder
  const std::string& relative;  // below the root, segments joined with "/"
  const std::string& shown;     // as errors and reports name it
  const FileInfo& info;         // the entry itself, a link not followed
  int depth;                    // 1 for the root's entries

  // Opens the entry below its folder with `flags` and kNoFollow added: a
  // link put in the entry's place since it was examined is refused, not
  // followed. Fails as Open does, naming `shown`.
  Result<Fd> Open(OpenFlags flags) const;
  // Sets the entry's permission bits without following a link. Fails as
  // ChangeModeAt does, naming `shown`.
  Status ChangeMode(FileMode mode) const;

 private:
  const WalkFolder& folder_;
};

// WalkVisitor receives what the walk meets; each call may end the walk.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Select decides, before an entry is examined, whether it is looked at at
  // all: an entry left out is neither examined, visited nor reported.
  virtual bool Select(const std::string& relative) {
    (void)relative;
    return true;
  }
  // Entry visits one examined entry (a folder, a file, a link, anything).
  virtual Visit Entry(const WalkEntry& entry) = 0;
  // TooDeep is called instead of Entry for a folder entry deeper than
  // WalkOptions::max_depth; its tree is not walked whatever it returns
  // (kStop still ends the walk).
  virtual Visit TooDeep(const WalkEntry& entry) {
    (void)entry;
    return Visit::kContinue;
  }
  // Problem reports what could not be done at `shown`.
  virtual Visit Problem(WalkProblem problem, const std::string& shown, const Error& error) {
    (void)problem;
    (void)shown;
    (void)error;
    return Visit::kContinue;
  }
};

enum class WalkEnd { kFinished, kStopped };

// Walk walks the tree below the folder open at `root` (which stays open and
// usable), handing every selected entry to
// `visitor` in `options.order`. The root itself is not visited; opening it,
// and whether a link is followed there, is the caller's. Returns kStopped
// when a call of `visitor` returned Visit::kStop, kFinished otherwise.
WalkEnd Walk(const Fd& root, const WalkOptions& options, WalkVisitor& visitor);

}  // namespace support::paths
