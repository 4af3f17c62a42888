// key.txt: the age public keys, next to the executable, that both the
// streaming archive and secure storage encrypt to.
//
// The file is an age recipients file: one X25519 recipient per line, lines
// that are blank or begin with "#" ignored, surrounding white space of a line
// ignored. It is read only when it is a regular file of at most
// kMaxKeyFileBytes; a FIFO, a device or a folder in its place (or a link to
// one) is never read, so it cannot stall the run or feed it without end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/age/recipient.h"
#include "support/base/error.h"

namespace tarnwick::acquisition {

inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// The path of key.txt in `program_directory`.
std::string KeyFilePath(const std::string& program_directory);

// Whether the key file certainly does not exist. Any other outcome of the
// check (present, or not inspectable) counts as present.
bool KeyFileMissing(const std::string& key_path);

// ReadKeyFile returns the content of the key file. It opens the file without
// blocking and fails, naming the path, for anything but a regular file (and
// what it is), for a file larger than kMaxKeyFileBytes, or with the error of
// opening or reading it.
support::Result<std::string> ReadKeyFile(const std::string& key_path);

// ParsePublicKeys reads the key file's content as a recipients file and
// returns its recipients in file order. Fails quoting the first line that is
// not a valid recipient (wrapping the parse error), or quoting the whole
// trimmed content when no line names one. A secret key in the quoted text is
// redacted, so it never reaches a console or a log.
support::Result<std::vector<support::age::X25519Recipient>> ParsePublicKeys(
    std::string_view content);

// LoadPublicKeys reads and parses the key file, failing wrapping ReadKeyFile's
// error (kind kept), or with ParsePublicKeys's error.
support::Result<std::vector<support::age::X25519Recipient>> LoadPublicKeys(
    const std::string& key_path);

}  // namespace tarnwick::acquisition
