#include "acquisition/storage_folder.h"

#include <string_view>
#include <vector>

#include "log/logger.h"
#include "support/base/quote.h"
#include "support/paths/file_system.h"
#include "support/paths/folder.h"
#include "support/paths/paths.h"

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

// Deeper than any acquisition folder; bounds the descriptors a deep tree holds open.
constexpr int kMaxMarkerDepth = 64;

bool IsMarker(std::string_view name) {
  for (const char* marker : kAcquisitionMarkers) {
    if (name == marker) return true;
  }
  return false;
}

// The first marker file below the folder open at `fd` (shown as `path`),
// depth first in byte order, or "". Links are not followed; a folder that
// cannot be read hides nothing the run could overwrite, since the run
// cannot write there either.
std::string FindMarker(int fd, const std::string& path, int depth) {
  support::paths::FolderListing listing = support::paths::ListFolder(fd, path);
  std::vector<std::string> folders;
  for (const std::string& name : listing.names) {
    const std::string entry = support::paths::Join(path, name);
    auto st = support::paths::LstatAt(fd, name, entry);
    if (!st) continue;
    // A folder of that name is not an acquisition file; anything else is.
    if (st->type != FileType::kFolder) {
      if (IsMarker(name)) return entry;
      continue;
    }
    folders.push_back(name);
  }
  if (depth >= kMaxMarkerDepth) return "";
  for (const std::string& name : folders) {
    const std::string entry = support::paths::Join(path, name);
    auto sub = support::paths::OpenAt(fd, name, OpenFlags::kFolder | OpenFlags::kNoFollow, entry);
    if (!sub) continue;
    if (std::string found = FindMarker(sub->get(), entry, depth + 1); !found.empty()) return found;
  }
  return "";
}

void ListOthers(int fd, const std::string& relative, int depth, const RunFiles& own,
                std::vector<OtherFile>& out) {
  const std::string shown = relative.empty() ? "." : relative;
  support::paths::FolderListing listing = support::paths::ListFolder(fd, shown);
  if (listing.error) log::Debugf("not all of the reused folder is listed: {}", *listing.error);
  for (const std::string& name : listing.names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    auto st = support::paths::LstatAt(fd, name, path);
    if (!st) {
      log::Debugf("not all of the reused folder is listed: {}", st.error());
      continue;
    }
    if (st->type != FileType::kFolder) {
      if (!own.files.contains(path)) {
        out.push_back({path, st->type, st->type == FileType::kRegular ? st->size : 0});
      }
      continue;
    }
    // A folder that holds the run's files is part of the acquisition's layout,
    // whoever made it; what else it holds is listed below.
    if (!own.Reaches(path)) out.push_back({path, FileType::kFolder, 0});
    if (depth >= kMaxMarkerDepth) continue;
    auto sub = support::paths::OpenAt(fd, name, OpenFlags::kFolder | OpenFlags::kNoFollow, path);
    if (!sub) {
      log::Debugf("not all of the reused folder is listed: {}", sub.error());
      continue;
    }
    ListOthers(sub->get(), path, depth + 1, own, out);
  }
}

}  // namespace

std::vector<OtherFile> OtherFiles(const std::string& folder, const RunFiles& own) {
  std::vector<OtherFile> out;
  auto top = support::paths::Open(folder, OpenFlags::kFolder);
  if (!top) {
    log::Debugf("the reused folder is not listed: {}", top.error());
    return out;
  }
  ListOthers(top->get(), "", 0, own, out);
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
  if (std::string found = FindMarker(top->get(), folder, 0); !found.empty()) return earlier(found);
  return {};
}

}  // namespace tarnwick::acquisition
