// The selection menu: one question, a one-word label and a short list of
// items, answered on the console.
//
// On a terminal (standard input and standard output both terminals) the menu
// is drawn inline below the cursor:
//
//   Backup:
//   > Only SMS
//     Everything
//     No backup
//
// The arrow keys (and j/k) move the cursor, Enter selects, and the menu is
// redrawn in place; afterwards it collapses into the one line
// "Backup: Everything". Ctrl+D aborts. Ctrl+C is SIGINT, as everywhere: the
// menu raises it, so it ends the process or, where the program catches it,
// ends the menu with "selection aborted by a signal". The terminal is
// switched to raw mode only while the menu runs and is restored on every
// way out, including a terminating signal that arrives meanwhile (the
// signal is then re-raised with its previous disposition).
//
// Otherwise the label and the numbered items are printed and exactly one line
// is read from standard input (byte by byte, so later menus get the lines
// that follow): the item's number or its exact text selects it. A NUL byte
// ends a line as a line feed does; a line longer than 4096 bytes is read to
// its end without being kept and is an invalid selection.
//
// Either form also ends at once when the stop check of support::process
// asks for a stop (an interrupted run), before or while it waits.
//
// The caller logs the question itself before calling Select.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

namespace support::console {

// Select shows the menu with the cursor on items[start] and returns the text
// of the chosen item. Fails, saying which, for an empty list, when a signal
// or the stop check ended the selection, on Ctrl+C (while SIGINT is
// ignored) or Ctrl+D, when input ended before a whole line (or the terminal
// could not be read), or for a line that names no item (quoted, a long one
// shortened with its length given). A failure never selects an item.
Result<std::string> Select(std::string_view label, const std::vector<std::string>& items,
                           size_t start = 0);

// The same on explicit descriptors: `in` is read, `out` is drawn on. The
// terminal form is used when both are terminals.
Result<std::string> SelectOn(int in, int out, std::string_view label,
                             const std::vector<std::string>& items, size_t start = 0);

}  // namespace support::console
