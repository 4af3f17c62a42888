// Runs one selection menu on this process's standard input and output, the
// way the tool does, and reports the outcome on standard error:
//   menu_child <start> <label> <item>...
// prints "chose: <item>" (exit 0) or "error: <message>" (exit 1).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/console/menu.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::vector<std::string> items(argv + 3, argv + argc);
  auto chosen = support::console::Select(argv[2], items, std::strtoul(argv[1], nullptr, 10));
  if (!chosen) {
    std::fprintf(stderr, "error: %s\n", chosen.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "chose: %s\n", chosen->c_str());
  return 0;
}
