// The -timeout option: how long an adb command may wait for an answer from
// the phone before it is ended.
#pragma once

#include <chrono>
#include <string_view>

#include "support/base/error.h"

namespace tarnwick::driver {

// A whole number of minutes ("10"), or with a unit: "90s", "2m", "1h"; "0"
// (in any unit) for no limit. Fails for anything else, quoting the text and
// saying what is accepted.
support::Result<std::chrono::milliseconds> ParseTimeout(std::string_view text);

}  // namespace tarnwick::driver
