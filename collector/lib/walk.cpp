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

// One folder being walked: its descriptor, what it is, its two paths, its
// sorted names and the next of them to look at.
struct Level {
  std::shared_ptr<const Folder> folder;  // null while released (see Walker)
  std::string name;                      // its name in its parent; the start: none
  dev_t dev = 0;                         // its identity, checked when it is reopened
  ino_t ino = 0;
  std::string access_path;
  std::string path;
  std::vector<Name> names;
  size_t next = 0;
};

// The walk below one start folder. Each folder is opened relative to its
// parent, so paths longer than PATH_MAX are walked like any other, and the
// walk keeps its own stack of levels, so a deep tree does not cost the call
// stack. It holds one descriptor per level of depth; when the system grants
// no more, the descriptors of the levels above the current one are let go and
// each is opened again, name by name from the nearest open one, when the walk
// returns to it. A folder reopened that way must be the one left (same device
// and inode), or what remains of it is skipped like an unreadable folder.
class Walker {
 public:
  explicit Walker(const std::function<void(Entry)>& visit) : visit_(visit) {}

  void Run(int fd, const std::string& access_path, const std::string& path) {
    Enter(fd, "", access_path, path);
    while (!stack_.empty()) {
      if (!stack_.back().folder && !Reopen()) {
        stack_.pop_back();
        continue;
      }
      Level& level = stack_.back();
      if (level.next == level.names.size()) {
        stack_.pop_back();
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
      if (!is_dir) {
        visit_(
            Entry{level.folder, std::move(n.name), std::move(child_access), std::move(child_path)});
        continue;
      }
      int child_fd = OpenFolderAt(dir_fd, n.name.c_str());
      if (child_fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        Release();
        child_fd = OpenFolderAt(dir_fd, n.name.c_str());
      }
      if (child_fd < 0) continue;
      Enter(child_fd, std::move(n.name), std::move(child_access),
            std::move(child_path));  // `level` and `n` may move
    }
  }

 private:
  void Enter(int fd, std::string name, std::string access_path, std::string path) {
    Level level;
    level.folder = std::make_shared<const Folder>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    bool listed = ReadNames(fd, level.names);
    if (!listed && (errno == EMFILE || errno == ENFILE)) {
      // The listing needs a descriptor of its own.
      Release();
      level.names.clear();
      listed = ReadNames(fd, level.names);
    }
    // An unreadable folder is skipped whole, without a message.
    if (!listed) return;
    level.name = std::move(name);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.access_path = std::move(access_path);
    level.path = std::move(path);
    stack_.push_back(std::move(level));
  }

  // Lets go of the descriptors of every level but the current one.
  void Release() {
    for (size_t i = 0; i + 1 < stack_.size(); ++i) stack_[i].folder.reset();
  }

  static bool Same(int fd, const Level& level) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
  }

  // Opens the current level again from the nearest level still open (the
  // start by its path when none is). False when a folder on the way cannot
  // be opened or is not the one the walk left.
  bool Reopen() {
    size_t open = stack_.size() - 1;
    while (open > 0 && !stack_[open].folder) --open;
    if (!stack_[open].folder) {
      const int fd = ::open(stack_[0].access_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return false;
      auto folder = std::make_shared<const Folder>(fd);
      if (!Same(fd, stack_[0])) return false;
      stack_[0].folder = std::move(folder);
    }
    for (size_t i = open + 1; i < stack_.size(); ++i) {
      const int fd = OpenFolderAt(stack_[i - 1].folder->fd(), stack_[i].name.c_str());
      if (fd < 0) return false;
      auto folder = std::make_shared<const Folder>(fd);
      if (!Same(fd, stack_[i])) return false;
      stack_[i].folder = std::move(folder);
    }
    return true;
  }

  const std::function<void(Entry)>& visit_;
  std::vector<Level> stack_;
};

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
  if (!rooted && parts.empty()) return ".";
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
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
  if (fd >= 0) Walker(visit).Run(fd, start, CleanPath(start));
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
