// The file object that `find` prints for one entry.
//
// One JSON object per entry, compact, keys in this order and always present:
//   path, size, mode, user_id, group_id, changed_time, modified_time,
//   access_time, error, context, md5, sha1, sha256, sha512, mime_type
// "error" is always empty; the digest and type keys are empty unless hashing
// was asked for and the entry is a readable regular file outside /proc/,
// /sys/ and /system/.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace collector {

enum class Hashing { kOff, kOn };

// An open folder of the walk, shared by the walker and the entries handed
// out of it, so it stays open until the last worker has examined its entry.
class Folder {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One entry handed from the walker to a worker. It is reached as `name`
// relative to `folder` (the working folder when there is none), so its depth
// is not limited by PATH_MAX. `access_path` is the whole path it was reached
// by and `path` the normalised path printed for it (they differ only when the
// start path was given with "//", "." or "..").
struct Entry {
  std::shared_ptr<const Folder> folder;
  std::string name;
  std::string access_path;
  std::string path;

  // The descriptor `name` is relative to: the folder's, or AT_FDCWD.
  int dir_fd() const;
};

// FileObjectLine examines `entry` without following a final symbolic link and
// returns its object followed by "\n", or nothing when its status cannot be
// read. `buffer` is the worker's bounded read buffer for digests.
std::optional<std::string> FileObjectLine(const Entry& entry, Hashing hashing,
                                          std::span<char> buffer);

// SelinuxLabel returns the "security.selinux" attribute of `path`, read
// without following a link and without its trailing NUL; empty when unreadable.
std::string SelinuxLabel(const char* path);

// Whether digests are skipped for this printed path (kernel and system trees).
bool SkipsDigests(std::string_view path);

}  // namespace collector
