// Single-pass MD5/SHA-1/SHA-256/SHA-512 with nettle.
#include "lib/digest.h"

#include <errno.h>
#include <fcntl.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "lib/content_type.h"

namespace collector {
namespace {

std::string Hex(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

int OpenForHashing(int dir_fd, const char* name) {
  // O_NONBLOCK: opening a FIFO or a device never waits for a peer.
  // O_NOFOLLOW: a link swapped in after the status was read is not followed.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  for (;;) {
    // Reading should not move the access time we report; O_NOATIME is only
    // allowed to the file's owner, so fall back without it.
    int fd = ::openat(dir_fd, name, kFlags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat(dir_fd, name, kFlags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Closes the descriptor on every path out of HashFile.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::optional<ContentFacts> HashFile(int dir_fd, const char* name, std::span<char> buffer) {
  const int fd = OpenForHashing(dir_fd, name);
  if (fd < 0) return std::nullopt;
  const FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  md5_ctx md5;
  sha1_ctx sha1;
  sha256_ctx sha256;
  sha512_ctx sha512;
  md5_init(&md5);
  sha1_init(&sha1);
  sha256_init(&sha256);
  sha512_init(&sha512);

  char head[kContentHeadBytes];
  size_t head_size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
    const size_t size = static_cast<size_t>(n);
    if (head_size < sizeof head) {
      const size_t take = std::min(size, sizeof head - head_size);
      std::copy_n(buffer.data(), take, head + head_size);
      head_size += take;
    }
    md5_update(&md5, size, data);
    sha1_update(&sha1, size, data);
    sha256_update(&sha256, size, data);
    sha512_update(&sha512, size, data);
  }

  uint8_t digest[SHA512_DIGEST_SIZE];
  ContentFacts facts;
  md5_digest(&md5, MD5_DIGEST_SIZE, digest);
  facts.md5 = Hex(digest, MD5_DIGEST_SIZE);
  sha1_digest(&sha1, SHA1_DIGEST_SIZE, digest);
  facts.sha1 = Hex(digest, SHA1_DIGEST_SIZE);
  sha256_digest(&sha256, SHA256_DIGEST_SIZE, digest);
  facts.sha256 = Hex(digest, SHA256_DIGEST_SIZE);
  sha512_digest(&sha512, SHA512_DIGEST_SIZE, digest);
  facts.sha512 = Hex(digest, SHA512_DIGEST_SIZE);
  facts.mime_type = DetectContentType(std::string_view(head, head_size));
  return facts;
}

}  // namespace collector
