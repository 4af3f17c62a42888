// The folder walk, through the support calls that open each entry below its
// folder without following a link (on Windows with a reparse-point check, so
// that a link or a junction is seen as a link and never entered).
#include "support/paths/walk.h"

#include <utility>
#include <vector>

#include "support/paths/folder.h"
#include "support/paths/paths.h"

namespace support::paths {

class WalkFolder {
 public:
  explicit WalkFolder(int fd) : fd(fd) {}
  int fd;
};

Result<Fd> WalkEntry::Open(OpenFlags flags) const {
  return OpenAt(folder_.fd, name, flags | OpenFlags::kNoFollow, shown);
}

Status WalkEntry::ChangeMode(FileMode mode) const {
  return ChangeModeAt(folder_.fd, name, mode, Links::kNoFollow, shown);
}

namespace {

class TreeWalk {
 public:
  TreeWalk(const WalkOptions& options, WalkVisitor& visitor)
      : options_(options), visitor_(visitor) {}

  // Walks the folder open at `fd`, shown as `shown`, at `relative` below the
  // root; its entries are at `depth`. False once the walk is to stop.
  bool Folder(int fd, const std::string& shown, const std::string& relative, int depth) {
    const WalkFolder folder(fd);
    FolderListing listing = ListFolder(fd, shown);
    if (listing.error &&
        visitor_.Problem(WalkProblem::kNotListed, shown, *listing.error) == Visit::kStop) {
      return false;
    }
    // Folders whose trees wait until all of this folder's entries are visited.
    std::vector<std::pair<std::string, std::string>> later;
    for (const std::string& name : listing.names) {
      std::string entry_relative = relative.empty() ? name : relative + "/" + name;
      if (!visitor_.Select(entry_relative)) continue;
      std::string entry_shown = Join(options_.prefix, entry_relative);
      Result<FileInfo> info = LstatAt(fd, name, entry_shown);
      if (!info) {
        if (visitor_.Problem(WalkProblem::kNotExamined, entry_shown, info.error()) ==
            Visit::kStop) {
          return false;
        }
        continue;
      }
      const WalkEntry entry(folder, name, entry_relative, entry_shown, *info, depth);
      if (info->type == FileType::kFolder && depth > options_.max_depth) {
        if (visitor_.TooDeep(entry) == Visit::kStop) return false;
        continue;
      }
      const Visit visit = visitor_.Entry(entry);
      if (visit == Visit::kStop) return false;
      if (visit == Visit::kSkip || info->type != FileType::kFolder) continue;
      if (options_.order == WalkOrder::kEntriesFirst) {
        later.emplace_back(name, std::move(entry_relative));
        continue;
      }
      if (!Subfolder(fd, name, entry_shown, entry_relative, depth)) return false;
    }
    for (const auto& [name, entry_relative] : later) {
      if (!Subfolder(fd, name, Join(options_.prefix, entry_relative), entry_relative, depth)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool Subfolder(int parent, const std::string& name, const std::string& shown,
                 const std::string& relative, int depth) {
    Result<Fd> sub = OpenAt(parent, name, OpenFlags::kFolder | OpenFlags::kNoFollow, shown);
    if (!sub) return visitor_.Problem(WalkProblem::kNotOpened, shown, sub.error()) != Visit::kStop;
    return Folder(sub->get(), shown, relative, depth + 1);
  }

  const WalkOptions& options_;
  WalkVisitor& visitor_;
};

}  // namespace

WalkEnd Walk(const Fd& root, const WalkOptions& options, WalkVisitor& visitor) {
  TreeWalk walk(options, visitor);
  return walk.Folder(root.get(), options.root_shown, "", 1) ? WalkEnd::kFinished
                                                            : WalkEnd::kStopped;
}

}  // namespace support::paths
