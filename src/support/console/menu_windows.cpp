// The menu on a Windows console: the input mode without line input, echo or
// Ctrl+C processing while the menu runs, keys through ReadConsoleInputW, and
// waits that end for the stop check's event.
#include "support/console/menu_internal.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "support/console/terminal.h"
#include "support/process/process.h"
#include "support/signals/numbers.h"
#include "support/signals/signals.h"

namespace support::console::internal {

namespace {

constexpr wchar_t kCtrlC = 0x03;
constexpr wchar_t kCtrlD = 0x04;
// How often a wait for a pipe's next byte looks again (a pipe cannot be
// waited on).
constexpr DWORD kPipePollMs = 10;

constexpr char kShowCursor[] = "\x1b[?25h";

// The console state the control handler must put back; set before the
// handler is added and cleared after it is removed.
std::atomic<HANDLE> g_raw_in{nullptr};
std::atomic<DWORD> g_saved_mode{0};
std::atomic<HANDLE> g_raw_out{nullptr};
std::atomic<int> g_signal{0};

// Set when the menu's handler caught an event, so a wait for a key ends.
HANDLE WakeEvent() {
  static HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return wake;
}

HANDLE HandleOf(int fd) {
  if (fd == 0) return ::GetStdHandle(STD_INPUT_HANDLE);
  if (fd == 1) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (fd == 2) return ::GetStdHandle(STD_ERROR_HANDLE);
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

HANDLE StopHandle() {
  const int fd = support::process::StopFd();
  return fd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)) : nullptr;
}

void PutBack() {
  if (HANDLE in = g_raw_in.load(); in != nullptr) ::SetConsoleMode(in, g_saved_mode.load());
  if (HANDLE out = g_raw_out.load(); out != nullptr) {
    DWORD n = 0;
    ::WriteFile(out, kShowCursor, sizeof(kShowCursor) - 1, &n, nullptr);
  }
}

int SignalOf(DWORD event) {
  if (event == CTRL_C_EVENT) return support::signals::kInterrupt;
  if (event == CTRL_CLOSE_EVENT) return support::signals::kHangUp;
  return support::signals::kTerminate;
}

// Puts the console back, then hands the event on to the handlers before
// this one (a signal watch's, or in the end the system's).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  PutBack();
  g_signal.store(SignalOf(event));
  if (HANDLE wake = WakeEvent(); wake != nullptr) ::SetEvent(wake);
  return FALSE;
}

// Waits for `input` (or only for the stop when it is null) up to `ms`;
// false when a stop was asked for.
bool Wait(HANDLE input, DWORD ms) {
  HANDLE handles[3];
  DWORD count = 0;
  if (input != nullptr) handles[count++] = input;
  if (HANDLE stop = StopHandle(); stop != nullptr) handles[count++] = stop;
  if (HANDLE wake = WakeEvent(); wake != nullptr) handles[count++] = wake;
  if (count == 0) {
    ::Sleep(ms);
  } else {
    (void)::WaitForMultipleObjects(count, handles, FALSE, ms);
  }
  return !StopAsked();
}

}  // namespace

struct RawMode::State {
  HANDLE in = nullptr;
  DWORD saved = 0;
  bool active = false;
};

RawMode::RawMode(int in, int out) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.in = HandleOf(in);
  if (!::GetConsoleMode(s.in, &s.saved)) return;
  g_raw_in.store(s.in);
  g_saved_mode.store(s.saved);
  g_raw_out.store(HandleOf(out));
  g_signal.store(0);
  ::ResetEvent(WakeEvent());
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // Key by key, unechoed, and Ctrl+C as a key rather than an event.
  const DWORD raw =
      s.saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  s.active = ::SetConsoleMode(s.in, raw) != 0;
}

RawMode::~RawMode() {
  State& s = *state_;
  if (s.in == nullptr || g_raw_in.load() == nullptr) return;
  if (s.active && g_signal.load() == 0) ::SetConsoleMode(s.in, s.saved);
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_raw_in.store(nullptr);
  g_raw_out.store(nullptr);
}

bool RawMode::active() const {
  return state_->active;
}

bool MenuSignalCaught() {
  return g_signal.load() != 0;
}

void ClearMenuSignal() {
  g_signal.store(0);
}

bool StopAsked() {
  return g_signal.load() != 0 || support::process::StopRequested();
}

void RaiseInterrupt() {
  // What the handler does for a console event, then the event itself: a
  // watch takes it, or the process ends as for Ctrl+C.
  PutBack();
  g_signal.store(support::signals::kInterrupt);
  support::signals::Raise(support::signals::kInterrupt);
}

Key ReadKey(int fd) {
  HANDLE in = HandleOf(fd);
  for (;;) {
    if (StopAsked() || !Wait(in, INFINITE)) return Key::kEnd;
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!::ReadConsoleInputW(in, &record, 1, &n)) return Key::kEnd;
    if (n == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    switch (key.wVirtualKeyCode) {
      case VK_UP:
        return Key::kUp;
      case VK_DOWN:
        return Key::kDown;
      case VK_RETURN:
        return Key::kEnter;
      default:
        break;
    }
    switch (key.uChar.UnicodeChar) {
      case L'\r':
      case L'\n':
        return Key::kEnter;
      case kCtrlC:
        return Key::kCtrlC;
      case kCtrlD:
        return Key::kCtrlD;
      case L'k':
        return Key::kUp;
      case L'j':
        return Key::kDown;
      case 0:
        continue;  // a modifier key alone
      default:
        return Key::kNone;
    }
  }
}

bool ReadByte(int fd, char& c) {
  HANDLE in = HandleOf(fd);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(in, &mode) != 0;
  const bool pipe = !console && ::GetFileType(in) == FILE_TYPE_PIPE;
  for (;;) {
    if (StopAsked()) return false;
    if (console && !Wait(in, INFINITE)) return false;
    if (pipe) {
      DWORD available = 0;
      // A pipe whose writer is gone fails here: the read below reports its end.
      if (::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) && available == 0) {
        if (!Wait(nullptr, kPipePollMs)) return false;
        continue;
      }
    }
    DWORD n = 0;
    if (!::ReadFile(in, &c, 1, &n, nullptr)) return false;
    // Nothing read: the end of a pipe or file, or a lone Ctrl+Z on the console.
    return n == 1;
  }
}

}  // namespace support::console::internal
