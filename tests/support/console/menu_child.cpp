// Runs one selection menu on this process's standard input and output, the
// way the tool does, and reports the outcome on standard error:
//   menu_child <start> <label> <item>...
// prints "chose: <item>" (exit 0) or "error: <message>" (exit 1). With
// MENU_CHILD_WATCH=1 in the environment it first catches SIGINT, SIGTERM
// and SIGHUP as an interrupted run does (a signal watch and the process
// layer's stop check), and an error is followed by "; caught <signal>".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/console/menu.h"
#include "support/process/process.h"
#include "support/signals/signals.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::vector<std::string> items(argv + 3, argv + argc);
  std::unique_ptr<support::signals::SignalWatch> watch;
  std::optional<int> caught;
  const char* watched = std::getenv("MENU_CHILD_WATCH");
  if (watched != nullptr && std::string(watched) == "1") {
    auto started = support::signals::SignalWatch::Start(
        {support::signals::kInterrupt, support::signals::kTerminate, support::signals::kHangUp});
    if (!started) return 2;
    watch = std::move(*started);
    support::process::SetStopCheck(watch->fd(), [&] {
      if (!caught) caught = watch->Take();
      return caught.has_value();
    });
  }
  auto chosen = support::console::Select(argv[2], items, std::strtoul(argv[1], nullptr, 10));
  // As the run asks its watch after a failed step.
  if (watch && !caught) caught = watch->Take();
  if (!chosen) {
    std::string caught_text = caught ? "; caught " + std::to_string(*caught) : "";
    std::fprintf(stderr, "error: %s%s\n", chosen.error().message().c_str(), caught_text.c_str());
    return 1;
  }
  std::fprintf(stderr, "chose: %s\n", chosen->c_str());
  return 0;
}
