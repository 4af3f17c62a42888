// Styled console output. Colours and bold are ANSI escapes, emitted only when
// standard output is a terminal that wants them (NO_COLOR unset or empty,
// TERM not "dumb"); the text itself is always written.
#pragma once

#include <string>
#include <string_view>

namespace support::console {

enum class Color { kNone, kRed, kGreen, kYellow, kBlue, kMagenta, kCyan };
enum class Weight { kNormal, kBold };

// Whether standard output is a terminal (checked once, then remembered).
bool StdoutIsTerminal();
// Overrides the terminal check, and has NO_COLOR and TERM ignored (tests of
// styled output).
void SetTerminalForTesting(bool terminal);
// Whether standard input is a terminal, so that someone may be there to act.
bool StdinIsTerminal();

// The console's abilities, for a terminal or not and the values of NO_COLOR
// and TERM (null when unset): colours only on a terminal, with NO_COLOR unset
// or empty and TERM not "dumb"; a redrawn progress line only on a terminal
// whose TERM is not "dumb" (it erases the line with an ANSI escape).
struct Abilities {
  bool colors = false;
  bool redraw = false;
};
Abilities AbilitiesFor(bool terminal, const char* no_color, const char* term);
// The abilities of this process's standard output, with the environment
// as it is now.
bool ColorsAllowed();
bool CanRedrawLine();

// Styled returns `text` wrapped in the escapes for `color` and `weight` when
// ColorsAllowed, and `text` unchanged otherwise.
std::string Styled(std::string_view text, Color color, Weight weight = Weight::kNormal);

// WriteStdout writes all of `text` to standard output, unbuffered, retrying
// short writes and interrupted calls. Errors are ignored: console output
// never fails its caller.
void WriteStdout(std::string_view text);

// WriteStderr writes all of `text` to standard error the same way.
void WriteStderr(std::string_view text);

}  // namespace support::console
