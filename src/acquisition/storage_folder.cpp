#include "acquisition/storage_folder.h"

#include <string_view>
#include <vector>

#include "log/logger.h"
#include "support/base/quote.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"
#include "support/paths/walk.h"

namespace tarnwick::acquisition {

bool FolderContains(const std::string& folder, const std::string& directory) {
  auto target = support::paths::Stat(folder);
  if (!target) return false;
  std::string path = directory.empty() ? "." : directory;
  auto current = support::paths::Stat(path);
  if (!current) return false;
  for (;;) {
    if (current->SameFileAs(*target)) return true;
    path += "/..";
    auto parent = support::paths::Stat(path);
    if (!parent) return false;
    if (parent->SameFileAs(*current)) return false;  // at "/"
    current = parent;
  }
}

namespace {

using support::paths::FileType;
using support::paths::OpenFlags;
using support::paths::Visit;
using support::paths::WalkEntry;
using support::paths::WalkProblem;

// Deeper than any acquisition folder; bounds the descriptors a deep tree holds open.
constexpr int kMaxMarkerDepth = 64;

bool IsMarker(std::string_view name) {
  for (const char* marker : kAcquisitionMarkers) {
    if (name == marker) return true;
  }
  return false;
}

// Finds the first marker file below a folder, each folder's entries before
// its subfolders' trees, in byte order. Links are not followed; a folder
// that cannot be read hides nothing the run could overwrite, since the run
// cannot write there either.
class MarkerSearch : public support::paths::WalkVisitor {
 public:
  std::string found;

  Visit Entry(const WalkEntry& entry) override {
    // A folder of that name is not an acquisition file; anything else is.
    if (entry.info.type == FileType::kFolder || !IsMarker(entry.name)) return Visit::kContinue;
    found = entry.shown;
    return Visit::kStop;
  }
};

// Lists what a reused folder holds besides the run's own files.
class OthersList : public support::paths::WalkVisitor {
 public:
  OthersList(const RunFiles& own, std::vector<OtherFile>& out) : own_(own), out_(out) {}

  Visit Entry(const WalkEntry& entry) override {
    const std::string& path = entry.relative;
    const FileType type = entry.info.type;
    if (type != FileType::kFolder) {
      if (!own_.files.contains(path)) {
        out_.push_back({path, type, type == FileType::kRegular ? entry.info.size : 0});
      }
      return Visit::kContinue;
    }
    // A folder that holds the run's files is part of the acquisition's layout,
    // whoever made it; what else it holds is listed below.
    if (!own_.Reaches(path)) out_.push_back({path, FileType::kFolder, 0});
    return Visit::kContinue;
  }

  Visit TooDeep(const WalkEntry& entry) override { return Entry(entry); }

  Visit Problem(WalkProblem, const std::string&, const support::Error& error) override {
    log::Debugf("not all of the reused folder is listed: {}", error);
    return Visit::kContinue;
  }

 private:
  const RunFiles& own_;
  std::vector<OtherFile>& out_;
};

}  // namespace

std::vector<OtherFile> OtherFiles(const std::string& folder, const RunFiles& own) {
  std::vector<OtherFile> out;
  auto top = support::paths::Open(folder, OpenFlags::kFolder);
  if (!top) {
    log::Debugf("the reused folder is not listed: {}", top.error());
    return out;
  }
  support::paths::WalkOptions options;
  options.max_depth = kMaxMarkerDepth;
  OthersList others(own, out);
  support::paths::Walk(*top, options, others);
  return out;
}

support::Status CheckReusedFolder(const std::string& folder, const std::string& program_directory) {
  if (FolderContains(folder, program_directory)) {
    return std::unexpected(
        support::Errorf("the acquisition folder {} contains the program directory {}",
                        support::Quote(folder), support::Quote(program_directory)));
  }
  auto earlier = [&](const std::string& path) {
    return std::unexpected(
        support::Errorf("the acquisition folder {} holds an earlier acquisition: {}",
                        support::Quote(folder), support::Quote(path)));
  };
  // The top by name first, which needs no listing (a folder that can be
  // searched but not read still shows them), then everything below it.
  for (const char* marker : kAcquisitionMarkers) {
    const std::string path = support::paths::Join(folder, marker);
    auto found = support::paths::Lstat(path);
    if (found && found->type != FileType::kFolder) return earlier(path);
  }
  auto top = support::paths::Open(folder, OpenFlags::kFolder);
  if (!top) return {};
  support::paths::WalkOptions options;
  options.order = support::paths::WalkOrder::kEntriesFirst;
  options.max_depth = kMaxMarkerDepth;
  options.root_shown = folder;
  options.prefix = folder;
  MarkerSearch search;
  if (support::paths::Walk(*top, options, search) == support::paths::WalkEnd::kStopped) {
    return earlier(search.found);
  }
  return {};
}

}  // namespace tarnwick::acquisition
