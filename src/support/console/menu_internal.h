// Internal to the menu: what the system does for it (the terminal's raw
// mode, keys, reads that a stop ends), for the shared code of menu.cpp.
#pragma once

#include <memory>

namespace support::console::internal {

enum class Key { kNone, kUp, kDown, kEnter, kCtrlC, kCtrlD, kEnd };

// The terminal switched to byte-at-a-time (key-at-a-time) input without echo
// and without its own signal keys while the object lives, put back when it
// ends or when a terminating signal arrives meanwhile.
class RawMode {
 public:
  RawMode(int in, int out);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether a signal reached the menu's own handler while the terminal was raw
// (which then put the terminal back itself), and forgetting that.
bool MenuSignalCaught();
void ClearMenuSignal();

// Whether the program asked the menu to stop: a signal it caught, or the
// stop check of support::process (an interrupted run).
bool StopAsked();

// The next key on the raw terminal `in`; kEnd at the end of input, on an
// error or when a stop was asked for.
Key ReadKey(int in);

// Reads one byte of a line; false at the end of input, on an error, or when
// a stop was asked for.
bool ReadByte(int in, char& c);

// Ctrl+C typed on the raw terminal, made what it is everywhere else: the
// interrupt signal (caught by the menu's handler, then handed on).
void RaiseInterrupt();

}  // namespace support::console::internal
