// A one-line progress indicator for long steps (streams, listings, copies).
//
// On a terminal the line is redrawn in place ("\r", the text, erase to the end
// of the line) at most ten times a second and erased when the step ends; when
// standard output is not a terminal nothing at all is written. The line is
// console decoration only: it never passes through the logger, so it never
// reaches command.log. Other console output (WriteStdout, and so every log
// line) first erases a visible progress line and draws it again below the
// text it wrote, so log lines and the indicator never mix.
//
// One indicator is shown at a time; a second one replaces the first until
// either ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/base/error.h"
#include "support/base/io.h"

namespace support::console {

// ProgressLine is the bare indicator: the caller supplies the whole text.
class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kRedrawInterval{100};
  // `interval`: the least time between two throttled redraws.
  explicit ProgressLine(std::chrono::steady_clock::duration interval = kRedrawInterval);
  // Erases the line (Clear).
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows `text` on one line, every control character (line breaks too) shown
  // escaped as support::EscapeControls does. Redraws are throttled:
  // a call within the interval of the last redraw only remembers the text, unless `now` is
  // Redraw::kNow.
  // The text is not shown at all when standard output is not a terminal.
  enum class Redraw { kThrottled, kNow };
  void Update(std::string_view text, Redraw redraw = Redraw::kThrottled);
  // Erases the line; a later Update shows it again.
  void Clear();

 private:
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool shown_ = false;
};

// ShortName cuts `name` to `max_chars` bytes, marking the cut with "...",
// for names of any length shown on the progress line.
std::string ShortName(std::string_view name, size_t max_chars);

// TransferText describes a running transfer:
//   "<label>: 1.5 GiB, 42.3 MiB/s, 0:36"
// (binary units with one decimal below 1000 of the next unit; the elapsed
// time as m:ss, or h:mm:ss from one hour on).
std::string TransferText(std::string_view label, uint64_t bytes,
                         std::chrono::steady_clock::duration elapsed);

// LiveProgress keeps a ProgressLine up to date from a background thread: four
// times a second it shows what `describe` returns for the time elapsed since
// construction, so the clock moves even while nothing arrives. No thread is
// started when standard output is not a terminal. `describe` runs on that
// thread and must be safe to call from it.
class LiveProgress {
 public:
  using Describe = std::function<std::string(std::chrono::steady_clock::duration elapsed)>;
  explicit LiveProgress(Describe describe);
  // Stop.
  ~LiveProgress();
  LiveProgress(const LiveProgress&) = delete;
  LiveProgress& operator=(const LiveProgress&) = delete;
  // Ends the thread and erases the line; a second call does nothing.
  void Stop();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

// A note that replaces what every live progress line says, for as long as it
// is set: "<label>: <note>, 0:12" (a long step that now waits for something
// else than its own work). Empty clears it. Safe from any thread.
void SetProgressNote(std::string note);

// TransferProgress is a Writer that passes every write to `sink` unchanged
// and shows the bytes so far, the rate and the elapsed time (TransferText).
// Until the first byte arrives, a non-empty `waiting` note is shown instead
// of the figures: "<label>: <waiting>, 0:12". The line disappears when the
// object is destroyed or Finish is called.
class TransferProgress final : public Writer {
 public:
  TransferProgress(std::string label, Writer& sink, std::string waiting = "");
  Status Write(std::string_view data) override;
  // Erases the line; bytes() stays available.
  void Finish();
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  std::string label_;
  Writer& sink_;
  std::string waiting_;
  std::atomic<uint64_t> bytes_{0};
  LiveProgress live_;
};

// FileProgress shows the size of a file that another program (adb pull,
// adb backup) is writing, as TransferText with `label`, until destroyed.
// A file that does not exist yet counts as empty; `waiting` works as above.
class FileProgress {
 public:
  FileProgress(std::string label, std::string path, std::string waiting = "");
  void Finish() { live_.Stop(); }

 private:
  LiveProgress live_;
};

}  // namespace support::console
