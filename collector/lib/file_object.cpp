// Builds the per-entry JSON object of `find`.
#include "lib/file_object.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string_view>

#include "lib/digest.h"
#include "lib/json_writer.h"
#include "lib/mode.h"

namespace collector {

std::string SelinuxLabel(const char* path) {
  std::string label(256, '\0');
  for (;;) {
    const ssize_t n = ::lgetxattr(path, "security.selinux", label.data(), label.size());
    if (n >= 0) {
      label.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return {};
    // The label is longer than the buffer: ask for its size and retry.
    const ssize_t needed = ::lgetxattr(path, "security.selinux", nullptr, 0);
    if (needed < 0) return {};
    label.assign(static_cast<size_t>(needed) + 1, '\0');
  }
  if (!label.empty() && label.back() == '\0') label.pop_back();
  return label;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

int Entry::dir_fd() const {
  return folder ? folder->fd() : AT_FDCWD;
}

namespace {

// The label of an entry. There is no lgetxattr relative to a descriptor, so
// an entry whose whole path is too long for the kernel is named through its
// folder's descriptor under /proc/self/fd, which keeps the path short.
std::string LabelOf(const Entry& entry) {
  if (entry.access_path.size() < PATH_MAX || !entry.folder) {
    return SelinuxLabel(entry.access_path.c_str());
  }
  const std::string short_path =
      "/proc/self/fd/" + std::to_string(entry.folder->fd()) + "/" + entry.name;
  return SelinuxLabel(short_path.c_str());
}

}  // namespace

bool SkipsDigests(std::string_view path) {
  return path.starts_with("/proc/") || path.starts_with("/sys/") || path.starts_with("/system/");
}

std::optional<std::string> FileObjectLine(const Entry& entry, Hashing hashing,
                                          std::span<char> buffer) {
  struct stat st;
  if (::fstatat(entry.dir_fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }

  std::optional<ContentFacts> facts;
  if (hashing == Hashing::kOn && S_ISREG(st.st_mode) && !SkipsDigests(entry.path)) {
    facts = HashFile(entry.dir_fd(), entry.name.c_str(), buffer);
  }
  const ContentFacts none;
  const ContentFacts& content = facts ? *facts : none;

  JsonWriter json;
  json.BeginObject();
  json.Key("path");
  json.String(entry.path);
  json.Key("size");
  json.Int(st.st_size);
  json.Key("mode");
  json.String(ModeText(st.st_mode));
  json.Key("user_id");
  json.Uint(st.st_uid);
  json.Key("group_id");
  json.Uint(st.st_gid);
  json.Key("changed_time");
  json.Int(st.st_ctim.tv_sec);
  json.Key("modified_time");
  json.Int(st.st_mtim.tv_sec);
  json.Key("access_time");
  json.Int(st.st_atim.tv_sec);
  json.Key("error");
  json.String("");
  json.Key("context");
  json.String(LabelOf(entry));
  json.Key("md5");
  json.String(content.md5);
  json.Key("sha1");
  json.String(content.sha1);
  json.Key("sha256");
  json.String(content.sha256);
  json.Key("sha512");
  json.String(content.sha512);
  json.Key("mime_type");
  json.String(content.mime_type);
  json.EndObject();
  json.text().push_back('\n');
  return std::move(json.text());
}

}  // namespace collector
