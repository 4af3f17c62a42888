/*
 * Turns a key file into a list of recipients in two stages: a bounded read into memory, then a
 * line-by-line parse. LoadPublicKeys chains them and stops at the first failure, so a caller gets
 * the full list or an error. The stages share no state, and the text passes between them as a
 * string. KeyFileMissing is a separate probe whose answer can be outdated by the time of the read,
 * so ReadKeyFile relies on its own checks.
 */
#include "acquisition/public_key.h"

#include "support/base/fd.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

using support::Error;
using support::Errorf;

namespace {

using support::paths::FileType;

// Supplies the words in brackets of ReadKeyFile's error, as in "key.txt: not a regular file (a
// FIFO)". Regular files are ruled out before the call.
std::string_view Kind(FileType type) {
  switch (type) {
    case FileType::kFifo:
      return "a FIFO";
    case FileType::kCharDevice:
      return "a character device";
    case FileType::kBlockDevice:
      return "a block device";
    case FileType::kFolder:
      return "a folder";
    case FileType::kSocket:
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
  auto found = support::paths::Stat(key_path);
  // A permission error gives false, so the key does not pass for absent and a later read can
  // report the real cause.
  return !found && found.error().kind() == support::ErrorKind::kNotFound;
}

support::Result<std::string> ReadKeyFile(const std::string& key_path) {
  // Non-blocking: opening a FIFO must not wait for a writer. A link is followed
  // (the key may live elsewhere), but what it leads to is checked like the file.
  auto fd = support::paths::Open(key_path, support::paths::OpenFlags::kNonBlocking);
  if (!fd) return std::unexpected(fd.error());
  // Checks the open descriptor, not the path, so type and size belong to the very file read below
  // even if the path is replaced meanwhile.
  auto st = support::paths::StatFd(fd->get(), key_path);
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::kRegular) {
    return std::unexpected(Errorf("{}: not a regular file ({})", key_path, Kind(st->type)));
  }
  const auto too_large = [&] {
    return Errorf("{}: larger than {} bytes", key_path, kMaxKeyFileBytes);
  };
  if (st->size > kMaxKeyFileBytes) return std::unexpected(too_large());
  // The size is checked again while reading: the file may grow meanwhile.
  std::string content(kMaxKeyFileBytes + 1, '\0');
  size_t filled = 0;
  // The buffer holds one byte more than the limit, to tell full from too large: a file of 65536
  // bytes ends with filled at 65536, while one that grew to 70000 stops the loop at 65537 and is
  // refused.
  while (filled < content.size()) {
    auto n = support::ReadSome(fd->get(), std::span(content).subspan(filled), key_path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  if (filled > kMaxKeyFileBytes) return std::unexpected(too_large());
  // Cuts the unused zero bytes, which the parser would otherwise take as text.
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
    // Trimming comes first, so an indented "#" line also counts as a comment.
    if (line.empty() || line.starts_with('#')) continue;
    auto recipient = support::age::ParseX25519Recipient(line);
    // One bad line rejects the whole file, even after valid ones, so data is never encrypted to
    // fewer recipients than the file lists.
    if (!recipient) {
      return std::unexpected(support::Wrap(
          recipient.error(), fmt::format("failed to parse public key {}", quoted(line))));
    }
    recipients.push_back(*recipient);
  }
  // Reached with an empty file or one of only blanks and comments.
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
    return std::unexpected(support::Wrap(content.error(), "failed to read public key"));
  }
  return ParsePublicKeys(*content);
}

}  // namespace tarnwick::acquisition
