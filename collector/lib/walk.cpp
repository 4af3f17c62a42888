// Depth-first, byte-ordered directory walk.
#include "lib/walk.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace collector {
namespace {

struct Name {
  std::string name;
  unsigned char type;  // d_type: DT_DIR, DT_UNKNOWN, ...
};

// ReadNames lists a folder, without "." and "..", sorted byte-wise. Returns
// false when the folder cannot be opened or read to its end.
bool ReadNames(const std::string& path, std::vector<Name>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.push_back({std::string(name), d->d_type});
    errno = 0;
  }
  const bool ok = errno == 0;
  ::closedir(dir);
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: the byte-wise order.
  std::sort(names.begin(), names.end(),
            [](const Name& a, const Name& b) { return a.name < b.name; });
  return ok;
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);  // as lexical cleaning of "./name" gives
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Walks the folder `dir` (already known to be one). The folder is closed
// before descending, so the depth of the tree does not cost descriptors.
void WalkFolder(const Entry& dir, const std::function<void(Entry)>& visit) {
  std::vector<Name> names;
  if (!ReadNames(dir.access_path, names)) {
    // An unreadable folder is skipped whole, without a message.
    return;
  }
  for (Name& n : names) {
    Entry child{Join(dir.access_path, n.name), Join(dir.path, n.name)};
    bool is_dir = n.type == DT_DIR;
    if (n.type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(child.access_path.c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      WalkFolder(child, visit);
    } else {
      visit(std::move(child));
    }
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool Walk(const std::string& start, const std::function<void(Entry)>& visit) {
  struct stat st;
  // lstat on the path as given: a trailing "/" makes the kernel resolve a
  // link to a folder, a bare link name stays a link.
  if (::lstat(start.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    visit(Entry{start, start});
    return true;
  }
  WalkFolder(Entry{start, CleanPath(start)}, visit);
  return true;
}

unsigned WorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return cpus > 4 ? static_cast<unsigned>(cpus - 3) : 1u;
}

}  // namespace collector
