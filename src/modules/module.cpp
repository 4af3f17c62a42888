/*
 * Supplies the console menu as the Chooser that a RunContext holds unless given another.
 */
#include "modules/module.h"

#include "support/console/menu.h"

namespace tarnwick::modules {

Chooser ConsoleChooser() {
  return [](std::string_view label, const std::vector<std::string>& items) {
    return support::console::Select(label, items, 0);
  };
}

}  // namespace tarnwick::modules
