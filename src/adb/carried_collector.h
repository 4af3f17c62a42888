// The collector builds carried inside the executable.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::adb {

// CarriedCollector returns the bytes of the carried build `name`
// ("collector_arm" for 32-bit ARM, "collector_arm64" for AArch64,
// "collector_x86" for 32-bit x86, "collector_x86_64" for x86_64), or nothing
// when this executable carries no such build (built without the phone builds).
std::optional<std::span<const unsigned char>> CarriedCollector(std::string_view name);

// The names of the carried builds, in the order they are carried; empty when
// this executable carries none.
std::vector<std::string_view> CarriedCollectorNames();

}  // namespace tarnwick::adb
