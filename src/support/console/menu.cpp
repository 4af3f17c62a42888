#include "support/console/menu.h"

#include <string>

#include "support/base/quote.h"
#include "support/console/menu_internal.h"
#include "support/console/terminal.h"
#include "support/process/process.h"

namespace support::console {

using internal::ClearMenuSignal;
using internal::EnableEscapes;
using internal::IsTerminal;
using internal::Key;
using internal::MenuSignalCaught;
using internal::RaiseInterrupt;
using internal::RawMode;
using internal::ReadByte;
using internal::ReadKey;
using internal::StopAsked;
using internal::WriteTo;

namespace {

// An answer line longer than this is no item's (the longest is a few
// words): it is refused without being kept, and the error shows its start.
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kShownAnswerBytes = 80;
constexpr std::string_view kAbortedBySignal = "selection aborted by a signal";

constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";

void Put(int fd, std::string_view text) {
  WriteTo(fd, text);
}

std::string ItemLine(const std::string& item, bool current) {
  // Clear the line first: a redraw writes over the previous frame.
  if (current) return "\x1b[2K\x1b[1;36m> " + item + "\x1b[0m\n";
  return "\x1b[2K  " + item + "\n";
}

void DrawItems(int out, const std::vector<std::string>& items, size_t cursor) {
  std::string frame;
  for (size_t i = 0; i < items.size(); ++i) frame += ItemLine(items[i], i == cursor);
  Put(out, frame);
}

// Moves the cursor back to the label line and erases the menu below it.
std::string EraseMenu(size_t item_count) {
  return "\x1b[" + std::to_string(item_count + 1) + "A\r\x1b[J";
}

Result<std::string> SelectOnTerminal(int in, int out, std::string_view label,
                                     const std::vector<std::string>& items, size_t cursor) {
  RawMode raw(in, out);
  if (!raw.active()) return Fail("no selection: end of input");
  Put(out, std::string(kHideCursor) + "\x1b[1m" + std::string(label) + ":\x1b[0m\n");
  DrawItems(out, items, cursor);
  std::string_view outcome;
  for (;;) {
    Key key = ReadKey(in);
    if (StopAsked()) {
      outcome = kAbortedBySignal;
      break;
    }
    if (key == Key::kUp && cursor > 0) --cursor;
    if (key == Key::kDown && cursor + 1 < items.size()) ++cursor;
    if (key == Key::kUp || key == Key::kDown) {
      Put(out, "\x1b[" + std::to_string(items.size()) + "A\r");
      DrawItems(out, items, cursor);
      continue;
    }
    if (key == Key::kEnter) break;
    if (key == Key::kCtrlC) {
      // The terminal sends no SIGINT in raw mode: Ctrl+C is made one, so
      // that it means here what it means everywhere else in the run. The
      // menu's handler takes it (and hands it on) before this returns; only
      // an ignored SIGINT leaves the menu to say it was aborted.
      RaiseInterrupt();
      if (MenuSignalCaught() || support::process::StopRequested()) {
        outcome = kAbortedBySignal;
        break;
      }
      outcome = "selection aborted with Ctrl+C";
    }
    if (key == Key::kCtrlD) outcome = "selection aborted with Ctrl+D";
    if (key == Key::kEnd) outcome = "no selection: end of input";
    if (!outcome.empty()) break;
  }
  if (MenuSignalCaught())
    return Fail(std::string(outcome));  // the handler already restored the terminal
  if (outcome == kAbortedBySignal) {
    // Stopped from outside with the terminal still ours: leave the menu as
    // it stands and give the cursor back.
    Put(out, std::string("\n") + kShowCursor);
    return Fail(std::string(outcome));
  }
  std::string answer = outcome.empty() ? " " + items[cursor] : "";
  Put(out, EraseMenu(items.size()) + std::string(label) + ":" + answer + "\n" + kShowCursor);
  if (!outcome.empty()) return Fail(std::string(outcome));
  return items[cursor];
}

Result<std::string> SelectFromLine(int in, int out, std::string_view label,
                                   const std::vector<std::string>& items) {
  std::string prompt = std::string(label) + ":\n";
  for (size_t i = 0; i < items.size(); ++i) {
    prompt += "  " + std::to_string(i + 1) + ") " + items[i] + "\n";
  }
  prompt += "Enter a number (1-" + std::to_string(items.size()) + "): ";
  Put(out, prompt);
  // At most kMaxLineBytes are kept, whatever comes: a line longer than
  // that is read to its end and refused. A NUL byte ends the line too, so
  // an endless source of them (/dev/zero) gives an empty answer at once.
  std::string line;
  bool ended = false;
  bool too_long = false;
  for (;;) {
    char c = 0;
    if (!ReadByte(in, c)) {
      if (StopAsked()) {
        if (!IsTerminal(in)) Put(out, "\n");
        return Fail(std::string(kAbortedBySignal));
      }
      ended = true;
      break;
    }
    if (c == '\n' || c == '\0') break;
    if (line.size() < kMaxLineBytes) {
      line.push_back(c);
    } else {
      too_long = true;
    }
  }
  if (!IsTerminal(in)) Put(out, "\n");  // nothing echoed the answer's line break
  if (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
  if (ended && line.empty()) return Fail("no selection: end of input");
  if (!too_long) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (line == items[i] || line == std::to_string(i + 1)) return items[i];
    }
  }
  if (line.size() <= kShownAnswerBytes) {
    return std::unexpected(Errorf("invalid selection: {}", Quote(line)));
  }
  // A long answer is shown by its start only: the error goes to the log and
  // the console, and an answer may be anything at all.
  const std::string shown = Quote(std::string_view(line).substr(0, kShownAnswerBytes));
  if (too_long) {
    return std::unexpected(
        Errorf("invalid selection: {}... (a line longer than {} bytes)", shown, kMaxLineBytes));
  }
  return std::unexpected(Errorf("invalid selection: {}... ({} bytes)", shown, line.size()));
}

}  // namespace

Result<std::string> SelectOn(int in, int out, std::string_view label,
                             const std::vector<std::string>& items, size_t start) {
  if (items.empty()) return Fail("no items to choose from");
  if (start >= items.size()) start = 0;
  ClearMenuSignal();  // what ended an earlier menu is not this one's
  // A run interrupted before its menu came up asks nothing more.
  if (support::process::StopRequested()) return Fail(std::string(kAbortedBySignal));
  if (IsTerminal(in) && IsTerminal(out) && EnableEscapes(out)) {
    return SelectOnTerminal(in, out, label, items, start);
  }
  return SelectFromLine(in, out, label, items);
}

Result<std::string> Select(std::string_view label, const std::vector<std::string>& items,
                           size_t start) {
  return SelectOn(0, 1, label, items, start);
}

}  // namespace support::console
