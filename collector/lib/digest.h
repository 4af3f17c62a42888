// Content digests and type of one regular file, from a single read pass.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace collector {

struct ContentFacts {
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string sha512;
  std::string mime_type;
};

// HashFile reads the file `name`, relative to the folder descriptor `dir_fd`
// (or AT_FDCWD), from start to end through `buffer` (the
// only memory it uses for content, whatever the file size) and returns the
// lower-case hex MD5, SHA-1, SHA-256 and SHA-512 of what it read, plus the
// content type of the leading bytes (empty for an empty file).
//
// The file is opened without following a final symbolic link and without
// blocking; anything that is not a regular file once opened (a FIFO or device
// swapped in after the caller looked) gives nothing, as does a failed open or
// read. A file that grows or shrinks while it is read is hashed as read.
std::optional<ContentFacts> HashFile(int dir_fd, const char* name, std::span<char> buffer);

}  // namespace collector
