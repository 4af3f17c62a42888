// key.txt: the age X25519 public key, next to the executable, that both the
// streaming archive and secure storage encrypt to.
#pragma once

#include <string>
#include <string_view>

#include "support/age/recipient.h"
#include "support/base/error.h"

namespace tarnwick::acquisition {

// The path of key.txt in `program_directory`.
std::string KeyFilePath(const std::string& program_directory);

// Whether the key file certainly does not exist. Any other outcome of the
// check (present, or not inspectable) counts as present.
bool KeyFileMissing(const std::string& key_path);

// ParsePublicKey reads the key file's content, surrounding white space
// ignored, as exactly one recipient. Fails with "failed to parse public key
// %q: %v"; a secret key in the text is redacted there, so it never reaches a
// console or a log.
support::Result<support::age::X25519Recipient> ParsePublicKey(std::string_view content);

}  // namespace tarnwick::acquisition
