#include "acquisition/public_key.h"

#include <sys/stat.h>

#include <cerrno>

#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

std::string KeyFilePath(const std::string& program_directory) {
  return support::paths::Join(program_directory, "key.txt");
}

bool KeyFileMissing(const std::string& key_path) {
  struct stat st;
  return ::stat(key_path.c_str(), &st) != 0 && errno == ENOENT;
}

support::Result<support::age::X25519Recipient> ParsePublicKey(std::string_view content) {
  std::string_view key_text = support::TrimSpace(content);
  auto recipient = support::age::ParseX25519Recipient(key_text);
  if (!recipient) {
    return std::unexpected(support::Errorf("failed to parse public key {}: {}",
                                           support::Quote(support::age::RedactSecretKeys(key_text)),
                                           recipient.error()));
  }
  return recipient;
}

}  // namespace tarnwick::acquisition
