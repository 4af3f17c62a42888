// The menu on a POSIX terminal: raw mode through termios, keys as bytes.
#include "support/console/menu_internal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "support/base/fd.h"
#include "support/process/process.h"

namespace support::console::internal {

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

constexpr char kShowCursor[] = "\x1b[?25h";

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

}  // namespace

// Switches a terminal to byte-at-a-time input without echo and without the
// terminal's own signal keys, and puts it back when destroyed or when a
// terminating signal arrives.
struct RawMode::State {
  explicit State(int fd) : fd_(fd) {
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
  ~State() {
    if (active_ && g_signal == 0) tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kRestoredSignals); ++i) {
      if (g_installed[i]) sigaction(kRestoredSignals[i], &g_previous[i], nullptr);
      g_installed[i] = false;
    }
    g_raw.fd = -1;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  int fd_;
  termios saved_{};
  bool active_ = false;
};

RawMode::RawMode(int in, int) : state_(std::make_unique<State>(in)) {}
RawMode::~RawMode() = default;
bool RawMode::active() const {
  return state_->active_;
}

bool MenuSignalCaught() {
  return g_signal != 0;
}

void ClearMenuSignal() {
  g_signal = 0;
}

void RaiseInterrupt() {
  raise(SIGINT);
}

// The terminal form's own handler caught a signal, or the stop check of the
// running program (an interrupted run, whose signal watch wakes the
// descriptor) asks for a stop.
bool StopAsked() {
  return g_signal != 0 || support::process::StopRequested();
}

namespace {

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

}  // namespace

// Not ReadSome, which retries every interrupted read: here the interruption
// is how a signal ends the wait.
bool ReadByte(int fd, char& c) {
  for (;;) {
    if (!WaitReadable(fd)) return false;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && g_signal == 0) continue;
    return false;
  }
}

namespace {

bool ByteWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, kEscapeWaitMs);
    if (r < 0 && errno == EINTR && g_signal == 0) continue;
    return r > 0;
  }
}

}  // namespace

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

}  // namespace support::console::internal
