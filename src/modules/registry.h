// The registry: every module, in run order.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "modules/module.h"

namespace tarnwick::modules {

struct Registration {
  std::string_view name;
  std::unique_ptr<Module> (*make)();
};

// Every module in run order (also the order of -list), by name, built only
// when asked for.
std::span<const Registration> Registry();

// Whether a module of that name is registered.
bool IsModule(std::string_view name);

}  // namespace tarnwick::modules
