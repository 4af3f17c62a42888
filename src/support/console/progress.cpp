#include "support/console/progress.h"

#include <fmt/format.h>

#include "support/console/console.h"
#include "support/console/progress_line.h"

namespace support::console {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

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
}  // namespace

ProgressLine::ProgressLine() = default;

ProgressLine::~ProgressLine() {
  Clear();
}

void ProgressLine::Update(std::string_view text, Redraw redraw) {
  if (!StdoutIsTerminal()) return;
  auto now = std::chrono::steady_clock::now();
  if (redraw == Redraw::kThrottled && shown_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  shown_ = true;
  internal::ShowProgressLine(text.empty() ? std::string_view(" ") : text);
}

void ProgressLine::Clear() {
  if (!shown_) return;
  shown_ = false;
  internal::ShowProgressLine("");
}

std::string TransferText(std::string_view label, uint64_t bytes,
                         std::chrono::steady_clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::string clock = whole >= 3600
                          ? fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60)
                          : fmt::format("{}:{:02}", whole / 60, whole % 60);
  return fmt::format("{}: {}, {}, {}", label, Amount(static_cast<double>(bytes), ""),
                     Amount(rate, "/s"), clock);
}

TransferProgress::TransferProgress(std::string label, Writer& sink)
    : label_(std::move(label)), sink_(sink), started_(std::chrono::steady_clock::now()) {
  line_.Update(TransferText(label_, 0, {}));
}

Status TransferProgress::Write(std::string_view data) {
  auto s = sink_.Write(data);
  if (s) bytes_ += data.size();
  line_.Update(TransferText(label_, bytes_, std::chrono::steady_clock::now() - started_));
  return s;
}

void TransferProgress::Finish() {
  line_.Clear();
}

}  // namespace support::console
