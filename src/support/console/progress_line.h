// Internal to the console layer: the shared state behind the progress
// indicator, so that WriteStdout can keep the indicator below its text.
#pragma once

#include <string_view>

namespace support::console::internal {

// Draws `text` in place as the progress line; an empty text erases it.
void ShowProgressLine(std::string_view text);

}  // namespace support::console::internal
