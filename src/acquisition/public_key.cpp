#include "acquisition/public_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

using support::Error;
using support::Errorf;

namespace {

std::string_view Kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFDIR:
      return "a folder";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a file";
  }
}

}  // namespace

std::string KeyFilePath(const std::string& program_directory) {
  return support::paths::Join(program_directory, "key.txt");
}

bool KeyFileMissing(const std::string& key_path) {
  struct stat st;
  return ::stat(key_path.c_str(), &st) != 0 && errno == ENOENT;
}

support::Result<std::string> ReadKeyFile(const std::string& key_path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. A link is followed
  // (the key may live elsewhere), but what it leads to is checked like the file.
  int fd = ::open(key_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + key_path, errno));
  auto fail = [fd](Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::FromErrno("stat " + key_path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(Errorf("{}: not a regular file ({})", key_path, Kind(st.st_mode)));
  }
  const auto too_large = [&] {
    return Errorf("{}: larger than {} bytes", key_path, kMaxKeyFileBytes);
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes) return fail(too_large());
  // The size is checked again while reading: the file may grow meanwhile.
  std::string content(kMaxKeyFileBytes + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("read " + key_path, errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (filled > kMaxKeyFileBytes) return std::unexpected(too_large());
  content.resize(filled);
  return content;
}

support::Result<std::vector<support::age::X25519Recipient>> ParsePublicKeys(
    std::string_view content) {
  auto quoted = [](std::string_view text) {
    return support::Quote(support::age::RedactSecretKeys(text));
  };
  std::vector<support::age::X25519Recipient> recipients;
  for (std::string_view line : support::Split(content, "\n")) {
    line = support::TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    auto recipient = support::age::ParseX25519Recipient(line);
    if (!recipient) {
      return std::unexpected(
          Errorf("failed to parse public key {}: {}", quoted(line), recipient.error()));
    }
    recipients.push_back(*recipient);
  }
  if (recipients.empty()) {
    return std::unexpected(Errorf("failed to parse public key {}: no recipient found",
                                  quoted(support::TrimSpace(content))));
  }
  return recipients;
}

support::Result<std::vector<support::age::X25519Recipient>> LoadPublicKeys(
    const std::string& key_path) {
  auto content = ReadKeyFile(key_path);
  if (!content) {
    return std::unexpected(
        support::Wrapf(content.error(), "failed to read public key: {}", content.error()));
  }
  return ParsePublicKeys(*content);
}

}  // namespace tarnwick::acquisition
