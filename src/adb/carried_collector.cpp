// Lookup in the generated table of carried collector builds.
#include "adb/carried_collector.h"

#include "support/embedded.h"

// Generated from the cross builds by tarnwick_embed_files (src/adb/CMakeLists.txt).
std::span<const support::EmbeddedFile> CarriedCollectors();

namespace tarnwick::adb {

std::optional<std::span<const unsigned char>> CarriedCollector(std::string_view name) {
  for (const support::EmbeddedFile& file : CarriedCollectors()) {
    if (file.name == name) return file.content;
  }
  return std::nullopt;
}

std::vector<std::string_view> CarriedCollectorNames() {
  std::vector<std::string_view> names;
  for (const support::EmbeddedFile& file : CarriedCollectors()) names.push_back(file.name);
  return names;
}

}  // namespace tarnwick::adb
