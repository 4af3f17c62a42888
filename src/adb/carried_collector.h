// The collector builds carried inside the executable.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::adb {

// CarriedCollector returns the bytes of the carried build `name`
// ("collector_arm" for 32-bit ARM, "collector_arm64" for AArch64), or nothing
// when this executable carries no such build (built without the ARM builds).
std::optional<std::span<const unsigned char>> CarriedCollector(std::string_view name);

}  // namespace tarnwick::adb
