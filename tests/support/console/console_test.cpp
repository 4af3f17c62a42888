/*
 * Feeds AbilitiesFor the terminal flag and the values of NO_COLOR and TERM as arguments, so the
 * cases need neither a real terminal nor a changed environment.
 */
#include "support/console/console.h"

#include <gtest/gtest.h>

namespace support::console {
namespace {

TEST(ConsoleAbilitiesTest, ColoursAndRedrawFollowTheTerminalNoColorAndTerm) {
  struct Case {
    const char* name;
    bool terminal;
    const char* no_color;
    const char* term;
    bool colors, redraw;
  };
  // A null pointer is an unset variable. A non-empty NO_COLOR takes away the colours alone;
  // TERM=dumb or no terminal takes away redrawing as well.
  const Case cases[] = {
      {"terminal", true, nullptr, "xterm-256color", true, true},
      {"terminal without TERM", true, nullptr, nullptr, true, true},
      {"not a terminal", false, nullptr, "xterm", false, false},
      {"NO_COLOR set", true, "1", "xterm", false, true},
      {"NO_COLOR empty counts as unset", true, "", "xterm", true, true},
      {"TERM=dumb", true, nullptr, "dumb", false, false},
      {"TERM=dumb and NO_COLOR", true, "yes", "dumb", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Abilities a = AbilitiesFor(c.terminal, c.no_color, c.term);
    EXPECT_EQ(a.colors, c.colors);
    EXPECT_EQ(a.redraw, c.redraw);
  }
}

}  // namespace
}  // namespace support::console
