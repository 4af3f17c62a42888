// Reading what the user types on standard input.
#pragma once

#include <optional>

namespace support::console {

// ReadStdinByte waits for one byte on standard input and returns it, retrying
// interrupted reads. Returns nothing at end of input or on a read error, so a
// caller waiting for a key never waits for input that cannot come.
std::optional<char> ReadStdinByte();

}  // namespace support::console
