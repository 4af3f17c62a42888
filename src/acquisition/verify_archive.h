// Verification of an archive: <UUID>.zip.age or a clear zip (see verify.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/verify.h"
#include "support/age/identity.h"

namespace tarnwick::acquisition::verify_detail {

enum class Encrypted { kYes, kNo };

// VerifyArchive appends the items of the archive open at `fd`, found at
// `path`. An encrypted archive is checked against its sidecar, and its
// content too when `identities` is not empty; a clear zip always has its
// content checked. Returns whether the content was checked.
bool VerifyArchive(int fd, const std::string& path, Encrypted encrypted,
                   std::span<const support::age::X25519Identity> identities,
                   std::vector<CheckedItem>& items);

}  // namespace tarnwick::acquisition::verify_detail
