/*
 * Turns the module outcomes into log lines in the order given, adding up the figures of those that
 * ran and closing with a totals line, which appears even for an empty list.
 */
#include "driver/module_summary.h"

#include <fmt/format.h>

namespace tarnwick::driver {

namespace {

std::string Stored(std::uint64_t items, std::uint64_t bytes, bool streaming) {
  // Exactly 1 takes the singular, so nothing stored reads "0 files, 0 bytes".
  const char* noun =
      streaming ? (items == 1 ? "entry" : "entries") : (items == 1 ? "file" : "files");
  return fmt::format("{} {}, {} bytes", items, noun, bytes);
}

}  // namespace

std::vector<std::string> SummaryLines(const std::vector<ModuleOutcome>& outcomes, bool streaming) {
  std::vector<std::string> lines;
  ModuleOutcome total;
  size_t failed = 0;
  size_t not_run = 0;
  for (const ModuleOutcome& m : outcomes) {
    // This test comes before ok is looked at: a module that never started has ok false by default,
    // yet it must not count as failed or add to the totals.
    if (!m.ran) {
      lines.push_back(fmt::format("Module {}: NOT RUN", m.name));
      ++not_run;
      continue;
    }
    lines.push_back(fmt::format("Module {}: {}, {:.3f} s, {}{}", m.name, m.ok ? "OK" : "FAILED",
                                m.duration.count(), Stored(m.items, m.bytes, streaming),
                                m.note.empty() ? "" : " (" + m.note + ")"));
    total.duration += m.duration;
    total.items += m.items;
    total.bytes += m.bytes;
    if (!m.ok) ++failed;
  }
  const std::string skipped = not_run == 0 ? "" : fmt::format(", {} NOT RUN", not_run);
  lines.push_back(fmt::format("Modules: {} run, {} FAILED{}, {:.3f} s, {}",
                              outcomes.size() - not_run, failed, skipped, total.duration.count(),
                              Stored(total.items, total.bytes, streaming)));
  return lines;
}

}  // namespace tarnwick::driver
