/*
 * Builds the text of a progress line and keeps it current on a terminal while a long step runs. A
 * background thread repeatedly asks a callback for the text, lets a process-wide note override it,
 * and draws the result. The transfer and file variants differ only in where their byte count comes
 * from: a counter raised by writes, or the file's size looked up for each frame. Stopping joins
 * the thread before erasing the line, so no late frame can reappear.
 */
#include "support/console/progress.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "support/base/quote.h"
#include "support/console/console.h"
#include "support/console/progress_line.h"
#include "support/console/terminal.h"

namespace support::console {

namespace {
constexpr auto kLiveInterval = std::chrono::milliseconds(250);

std::string Amount(double value, std::string_view suffix) {
  static constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} {}{}", value, kUnits[unit], suffix);
  return fmt::format("{:.1f} {}{}", value, kUnits[unit], suffix);
}

// Fractions of a second are cut off: 75.9 s gives "1:15", and 3725 s gives "1:02:05".
std::string Clock(std::chrono::steady_clock::duration elapsed) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (whole >= 3600) {
    return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::string Figures(std::string_view label, std::string_view waiting, uint64_t bytes,
                    std::chrono::steady_clock::duration elapsed) {
  if (bytes == 0 && !waiting.empty())
    return fmt::format("{}: {}, {}", label, waiting, Clock(elapsed));
  return TransferText(label, bytes, elapsed);
}
}  // namespace

ProgressLine::ProgressLine(std::chrono::steady_clock::duration interval) : interval_(interval) {}

ProgressLine::~ProgressLine() {
  Clear();
}

void ProgressLine::Update(std::string_view text, Redraw redraw) {
  if (!CanRedrawLine()) return;
  auto now = std::chrono::steady_clock::now();
  // After Clear, shown_ is false, so the next update draws at once even within the interval.
  if (redraw == Redraw::kThrottled && shown_ && now - last_draw_ < interval_) return;
  last_draw_ = now;
  shown_ = true;
  // The text may hold names from outside (a phone's file or package names):
  // a control character would be obeyed by the terminal, so it shows escaped
  // as in the log, and a line break too, which would leave the line.
  std::string shown = text.empty() ? std::string(" ")
                                   : support::EscapeControls(text, support::LineBreaks::kEscaped);
  internal::ShowProgressLine(shown);
}

std::string ShortName(std::string_view name, size_t max_chars) {
  if (name.size() <= max_chars) return std::string(name);
  return std::string(name.substr(0, max_chars)) + "...";
}

void ProgressLine::Clear() {
  // Without a visible line nothing is sent, so Clear can be repeated.
  if (!shown_) return;
  shown_ = false;
  internal::ShowProgressLine("");
}

std::string TransferText(std::string_view label, uint64_t bytes,
                         std::chrono::steady_clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // The rate is the average since the start, not the current speed. The first frame passes zero
  // elapsed time, which must not become a divisor.
  double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  return fmt::format("{}: {}, {}, {}", label, Amount(static_cast<double>(bytes), ""),
                     Amount(rate, "/s"), Clock(elapsed));
}

namespace {

std::mutex g_note_mu;
std::string g_note;

// `text` with what follows its label replaced by the note, when one is set.
std::string WithNote(std::string text, std::chrono::steady_clock::duration elapsed) {
  std::lock_guard lock(g_note_mu);
  if (g_note.empty()) return text;
  // The first ": " ends the label: "Copy: 5 B, 1 B/s, 0:05" with the note "paused" becomes "Copy:
  // paused, 0:05". Text without one is replaced whole.
  const size_t colon = text.find(": ");
  const std::string label = colon == std::string::npos ? std::string() : text.substr(0, colon + 2);
  return fmt::format("{}{}, {}", label, g_note, Clock(elapsed));
}

}  // namespace

void SetProgressNote(std::string note) {
  std::lock_guard lock(g_note_mu);
  g_note = std::move(note);
}

struct LiveProgress::Shared {
  Describe describe;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  bool stopped = false;
  ProgressLine line;
};

LiveProgress::LiveProgress(Describe describe) : shared_(std::make_unique<Shared>()) {
  shared_->describe = std::move(describe);
  if (!CanRedrawLine()) return;
  // The first frame is drawn at once, so even a short step shows its line.
  shared_->line.Update(shared_->describe({}), ProgressLine::Redraw::kNow);
  thread_ = std::thread([s = shared_.get()] {
    std::unique_lock lock(s->mu);
    // A timeout with stop unset draws the next frame. The callback runs with mu held, so it must
    // not call Stop, which takes the same mutex.
    while (!s->wake.wait_for(lock, kLiveInterval, [s] { return s->stop; })) {
      const auto elapsed = std::chrono::steady_clock::now() - s->started;
      s->line.Update(WithNote(s->describe(elapsed), elapsed), ProgressLine::Redraw::kNow);
    }
  });
}

LiveProgress::~LiveProgress() {
  Stop();
}

void LiveProgress::Stop() {
  if (shared_->stopped) return;
  shared_->stopped = true;
  {
    // Setting stop under mu keeps the wake-up from falling between the thread's check and its
    // wait.
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  shared_->line.Clear();
}

TransferProgress::TransferProgress(std::string label, Writer& sink, std::string waiting)
    : label_(std::move(label)),
      sink_(sink),
      waiting_(std::move(waiting)),
      live_([this](auto elapsed) { return Figures(label_, waiting_, bytes(), elapsed); }) {}

Status TransferProgress::Write(std::string_view data) {
  auto s = sink_.Write(data);
  // Only successful writes count.
  if (s) bytes_.fetch_add(data.size(), std::memory_order_relaxed);
  return s;
}

void TransferProgress::Finish() {
  live_.Stop();
}

FileProgress::FileProgress(std::string label, std::string path, std::string waiting)
    : live_([label = std::move(label), path = std::move(path),
             waiting = std::move(waiting)](auto elapsed) {
        return Figures(label, waiting, internal::FileSize(path), elapsed);
      }) {}

}  // namespace support::console
