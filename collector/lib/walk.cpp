// Depth-first, byte-ordered directory walk.
#include "lib/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace collector {
namespace {

struct Name {
  std::string name;
  unsigned char type;  // d_type: DT_DIR, DT_UNKNOWN, ...
};

// ReadNames lists the open folder `fd`, without "." and "..", sorted
// byte-wise. The listing reads a duplicate of the descriptor, so `fd` stays
// open for the opens relative to it. Returns false when the folder cannot be
// read to its end.
bool ReadNames(int fd, std::vector<Name>& names) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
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

// Opens the folder `name` below `dir_fd`; a link or anything else that is no
// folder (also one swapped in since it was listed) is not opened.
int OpenFolderAt(int dir_fd, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (;;) {
    const int fd = ::openat(dir_fd, name, kFlags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// One folder being walked: its open descriptor, its two paths, its sorted
// names and the next of them to look at.
struct Level {
  std::shared_ptr<const Folder> folder;
  std::string access_path;
  std::string path;
  std::vector<Name> names;
  size_t next = 0;
};

// Walks the folder open as `fd`. Each folder is opened relative to its
// parent, so paths longer than PATH_MAX are walked like any other; the walk
// keeps one descriptor per level of depth, and its own stack of levels, so a
// deep tree costs neither the call stack nor path lookups.
void WalkFrom(int fd, const std::string& access_path, const std::string& path,
              const std::function<void(Entry)>& visit) {
  std::vector<Level> stack;
  const auto enter = [&](int folder_fd, std::string access, std::string printed) {
    Level level{
        std::make_shared<const Folder>(folder_fd), std::move(access), std::move(printed), {}, 0};
    // An unreadable folder is skipped whole, without a message.
    if (ReadNames(folder_fd, level.names)) stack.push_back(std::move(level));
  };
  enter(fd, access_path, path);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    Name& n = level.names[level.next++];
    const int dir_fd = level.folder->fd();
    bool is_dir = n.type == DT_DIR;
    if (n.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    std::string child_access = Join(level.access_path, n.name);
    std::string child_path = Join(level.path, n.name);
    if (is_dir) {
      const int child_fd = OpenFolderAt(dir_fd, n.name.c_str());
      if (child_fd < 0) continue;
      enter(child_fd, std::move(child_access), std::move(child_path));  // `level` may move
    } else {
      visit(Entry{level.folder, std::move(n.name), std::move(child_access), std::move(child_path)});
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
    visit(Entry{nullptr, start, start, start});
    return true;
  }
  const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) WalkFrom(fd, start, CleanPath(start), visit);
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
