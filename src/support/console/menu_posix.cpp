#include "support/console/menu.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "support/base/fd.h"
#include "support/base/quote.h"
#include "support/process/process.h"

namespace support::console {

namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kEscape = 0x1b;
// How long to wait for the rest of an escape sequence before taking a lone
// Escape key press as nothing.
constexpr int kEscapeWaitMs = 50;

// The terminal state a signal handler must put back. Written before the
// handlers are installed and cleared after they are removed, so a handler
// only ever sees a complete record.
struct RawState {
  int fd = -1;
  termios saved{};
};
RawState g_raw;
volatile sig_atomic_t g_signal = 0;

constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof(kRestoredSignals) / sizeof(kRestoredSignals[0])];
bool g_installed[sizeof(kRestoredSignals) / sizeof(kRestoredSignals[0])];

// An answer line longer than this is no item's (the longest is a few
// words): it is refused without being kept, and the error shows its start.
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kShownAnswerBytes = 80;
constexpr std::string_view kAbortedBySignal = "selection aborted by a signal";

constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";

void OnSignal(int sig) {
  // Only async-signal-safe calls: put the terminal back, show the cursor,
  // then hand the signal to whoever had it before us.
  tcsetattr(g_raw.fd, TCSANOW, &g_raw.saved);
  (void)!write(g_raw.fd, kShowCursor, sizeof(kShowCursor) - 1);
  g_signal = sig;
  for (size_t i = 0; i < std::size(kRestoredSignals); ++i) {
    if (kRestoredSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  }
  raise(sig);  // delivered with the previous disposition once this handler returns
}

// RawMode switches a terminal to byte-at-a-time input without echo and
// without the terminal's own signal keys, and puts it back when destroyed or
// when a terminating signal arrives.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw.fd = fd;
    g_raw.saved = saved_;
    g_signal = 0;
    for (size_t i = 0; i < std::size(kRestoredSignals); ++i) {
      struct sigaction current {};
      sigaction(kRestoredSignals[i], nullptr, &current);
      g_installed[i] = false;
      if (current.sa_handler == SIG_IGN) continue;  // an ignored signal cannot end us
      struct sigaction ours {};
      ours.sa_handler = OnSignal;
      sigemptyset(&ours.sa_mask);
      ours.sa_flags = 0;  // no SA_RESTART: a blocked read must return so the menu can stop
      g_installed[i] = sigaction(kRestoredSignals[i], &ours, &g_previous[i]) == 0;
    }
    active_ = tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_ && g_signal == 0) tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kRestoredSignals); ++i) {
      if (g_installed[i]) sigaction(kRestoredSignals[i], &g_previous[i], nullptr);
      g_installed[i] = false;
    }
    g_raw.fd = -1;
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

enum class Key { kNone, kUp, kDown, kEnter, kCtrlC, kCtrlD, kEnd };

// Whether the program asked the menu to stop: a signal it caught (the
// terminal form's own handler), or the stop check of the running program
// (an interrupted run, whose signal watch wakes the descriptor).
bool StopAsked() {
  return g_signal != 0 || support::process::StopRequested();
}

// Waits until `fd` has a byte (or its end, or an error) to read; false when
// a stop was asked for first.
bool WaitReadable(int fd) {
  for (;;) {
    if (StopAsked()) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {support::process::StopFd(), POLLIN, 0}};
    const nfds_t count = p[1].fd >= 0 ? 2 : 1;
    int r = poll(p, count, -1);
    if (r < 0 && errno != EINTR) return true;  // the read then tells what is wrong
    if (r > 0 && p[0].revents != 0) return !StopAsked();
    // A wake-up of the stop descriptor, or a signal: looked at above.
  }
}

// ReadByte reads one byte; false at the end of input, on an error, or when a
// signal stopped the menu. Not ReadSome, which retries every interrupted
// read: here the interruption is how a signal ends the wait.
bool ReadByte(int fd, char& c) {
  for (;;) {
    if (!WaitReadable(fd)) return false;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && g_signal == 0) continue;
    return false;
  }
}

bool ByteWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, kEscapeWaitMs);
    if (r < 0 && errno == EINTR && g_signal == 0) continue;
    return r > 0;
  }
}

Key ReadKey(int fd) {
  char c = 0;
  if (!ReadByte(fd, c)) return Key::kEnd;
  switch (c) {
    case '\r':
    case '\n':
      return Key::kEnter;
    case kCtrlC:
      return Key::kCtrlC;
    case kCtrlD:
      return Key::kCtrlD;
    case 'k':
      return Key::kUp;
    case 'j':
      return Key::kDown;
    case kEscape:
      break;
    default:
      return Key::kNone;
  }
  // ESC [ A / ESC O A (and B): the two forms terminals send for the arrows.
  if (!ByteWaiting(fd) || !ReadByte(fd, c)) return Key::kNone;
  if (c != '[' && c != 'O') return Key::kNone;
  if (!ReadByte(fd, c)) return Key::kEnd;
  if (c == 'A') return Key::kUp;
  if (c == 'B') return Key::kDown;
  return Key::kNone;
}

void Put(int fd, std::string_view text) {
  (void)WriteAll(fd, text, "terminal");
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
  RawMode raw(in);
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
      // handler above takes it (and hands it on) before raise returns; only
      // an ignored SIGINT leaves the menu to say it was aborted.
      raise(SIGINT);
      if (g_signal != 0 || support::process::StopRequested()) {
        outcome = kAbortedBySignal;
        break;
      }
      outcome = "selection aborted with Ctrl+C";
    }
    if (key == Key::kCtrlD) outcome = "selection aborted with Ctrl+D";
    if (key == Key::kEnd) outcome = "no selection: end of input";
    if (!outcome.empty()) break;
  }
  if (g_signal != 0)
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
        if (!isatty(in)) Put(out, "\n");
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
  if (!isatty(in)) Put(out, "\n");  // nothing echoed the answer's line break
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
  g_signal = 0;  // what ended an earlier menu is not this one's
  // A run interrupted before its menu came up asks nothing more.
  if (support::process::StopRequested()) return Fail(std::string(kAbortedBySignal));
  if (isatty(in) == 1 && isatty(out) == 1) return SelectOnTerminal(in, out, label, items, start);
  return SelectFromLine(in, out, label, items);
}

Result<std::string> Select(std::string_view label, const std::vector<std::string>& items,
                           size_t start) {
  return SelectOn(STDIN_FILENO, STDOUT_FILENO, label, items, start);
}

}  // namespace support::console
