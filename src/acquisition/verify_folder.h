// Verification of an acquisition folder (see verify.h).
#pragma once

#include <string_view>
#include <vector>

#include "acquisition/verify.h"
#include "support/base/fd.h"

namespace tarnwick::acquisition::verify_detail {

// VerifyFolder appends the items of the folder open at `root`, whose own
// name is `folder_name`.
void VerifyFolder(const support::Fd& root, std::string_view folder_name,
                  std::vector<CheckedItem>& items);

}  // namespace tarnwick::acquisition::verify_detail
