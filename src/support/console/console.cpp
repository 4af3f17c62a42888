#include "support/console/console.h"

#include "support/console/progress_line.h"
#include "support/console/terminal.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace support::console {

namespace {
int g_terminal = -1;  // -1: not checked yet
// Set by SetTerminalForTesting: the tests' own NO_COLOR and TERM do not count.
bool g_environment_ignored = false;

// The progress line currently on screen (empty: none). Guarded by g_out_mu
// together with every write to standard output, so a line of text and the
// indicator never interleave.
std::mutex g_out_mu;
std::string g_progress;

constexpr std::string_view kEraseLine = "\r\x1b[K";
constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;
}  // namespace

bool StdoutIsTerminal() {
  // A terminal that takes no escapes (an old Windows console) counts as
  // none: its output gets neither colours nor a redrawn line.
  if (g_terminal < 0) {
    g_terminal = internal::IsTerminal(kStdout) && internal::EnableEscapes(kStdout) ? 1 : 0;
  }
  return g_terminal == 1;
}

void SetTerminalForTesting(bool terminal) {
  g_terminal = terminal ? 1 : 0;
  g_environment_ignored = true;
}

Abilities AbilitiesFor(bool terminal, const char* no_color, const char* term) {
  if (!terminal) return {};
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  const bool no_colors = no_color != nullptr && *no_color != '\0';
  return {.colors = !dumb && !no_colors, .redraw = !dumb};
}

namespace {
Abilities Current() {
  if (g_environment_ignored) return AbilitiesFor(StdoutIsTerminal(), nullptr, nullptr);
  return AbilitiesFor(StdoutIsTerminal(), std::getenv("NO_COLOR"), std::getenv("TERM"));
}
}  // namespace

bool ColorsAllowed() {
  return Current().colors;
}

bool CanRedrawLine() {
  return Current().redraw;
}

bool StdinIsTerminal() {
  return internal::IsTerminal(kStdin);
}

std::string Styled(std::string_view text, Color color, Weight weight) {
  if (!ColorsAllowed() || (color == Color::kNone && weight == Weight::kNormal)) {
    return std::string(text);
  }
  std::string out = "\x1b[";
  bool first = true;
  if (weight == Weight::kBold) {
    out += "1";
    first = false;
  }
  const char* code = nullptr;
  switch (color) {
    case Color::kNone:
      break;
    case Color::kRed:
      code = "31";
      break;
    case Color::kGreen:
      code = "32";
      break;
    case Color::kYellow:
      code = "33";
      break;
    case Color::kBlue:
      code = "34";
      break;
    case Color::kMagenta:
      code = "35";
      break;
    case Color::kCyan:
      code = "36";
      break;
  }
  if (code != nullptr) {
    if (!first) out += ";";
    out += code;
  }
  out += "m";
  out.append(text);
  out += "\x1b[0m";
  return out;
}

void WriteStdout(std::string_view text) {
  std::lock_guard lock(g_out_mu);
  if (g_progress.empty()) {
    internal::WriteTo(kStdout, text);
    return;
  }
  // Erase the indicator, write the text, and draw the indicator again below
  // it once the text has ended its line.
  std::string out(kEraseLine);
  out.append(text);
  if (!text.empty() && text.back() == '\n') out += g_progress;
  internal::WriteTo(kStdout, out);
}

namespace internal {

void ShowProgressLine(std::string_view text) {
  std::lock_guard lock(g_out_mu);
  if (text.empty() && g_progress.empty()) return;
  g_progress = std::string(text);
  std::string out(kEraseLine);
  out += g_progress;
  internal::WriteTo(kStdout, out);
}

}  // namespace internal

void WriteStderr(std::string_view text) {
  internal::WriteTo(kStderr, text);
}

}  // namespace support::console
