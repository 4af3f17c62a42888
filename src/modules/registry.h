// The registry: every module, in run order.
#pragma once

#include <memory>
#include <vector>

#include "modules/module.h"

namespace tarnwick::modules {

// Builds every registered module anew, in run order (also the order of -list).
std::vector<std::unique_ptr<Module>> List();

}  // namespace tarnwick::modules
