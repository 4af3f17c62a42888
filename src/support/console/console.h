// Styled console output. Colours and bold are ANSI escapes, emitted only when
// standard output is a terminal; the text itself is always written.
#pragma once

#include <string>
#include <string_view>

namespace support::console {

enum class Color { kNone, kRed, kGreen, kYellow, kBlue, kMagenta, kCyan };
enum class Weight { kNormal, kBold };

// Whether standard output is a terminal (checked once, then remembered).
bool StdoutIsTerminal();
// Overrides the terminal check (tests of styled output).
void SetTerminalForTesting(bool terminal);
// Whether standard input is a terminal, so that someone may be there to act.
bool StdinIsTerminal();

// Styled returns `text` wrapped in the escapes for `color` and `weight` when
// standard output is a terminal, and `text` unchanged otherwise.
std::string Styled(std::string_view text, Color color, Weight weight = Weight::kNormal);

// WriteStdout writes all of `text` to standard output, unbuffered, retrying
// short writes and interrupted calls. Errors are ignored: console output
// never fails its caller.
void WriteStdout(std::string_view text);

// WriteStderr writes all of `text` to standard error the same way.
void WriteStderr(std::string_view text);

}  // namespace support::console
