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
// either ends. Safe to update from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/base/io.h"

namespace support::console {

// ProgressLine is the bare indicator: the caller supplies the whole text.
class ProgressLine {
 public:
  ProgressLine();
  // Erases the line (Clear).
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows `text` (one line, no line break). Redraws are throttled: a call
  // within 100 ms of the last redraw only remembers the text, unless `now`
  // is Redraw::kNow. The text
  // is not shown at all when standard output is not a terminal.
  enum class Redraw { kThrottled, kNow };
  void Update(std::string_view text, Redraw redraw = Redraw::kThrottled);
  // Erases the line; a later Update shows it again.
  void Clear();

 private:
  std::chrono::steady_clock::time_point last_draw_{};
  bool shown_ = false;
};

// TransferText describes a running transfer:
//   "<label>: 1.5 GiB, 42.3 MiB/s, 0:36"
// (binary units with one decimal below 1000 of the next unit; the elapsed
// time as m:ss, or h:mm:ss from one hour on).
std::string TransferText(std::string_view label, uint64_t bytes,
                         std::chrono::steady_clock::duration elapsed);

// TransferProgress is a Writer that passes every write to `sink` unchanged
// and shows the bytes so far, the rate and the elapsed time on a progress
// line. The line disappears when the object is destroyed or Finish is called.
class TransferProgress final : public Writer {
 public:
  TransferProgress(std::string label, Writer& sink);
  Status Write(std::string_view data) override;
  // Erases the line; bytes() stays available.
  void Finish();
  uint64_t bytes() const { return bytes_; }

 private:
  std::string label_;
  Writer& sink_;
  uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point started_;
  ProgressLine line_;
};

}  // namespace support::console
