// Fuzz target: hashes.csv as -verify reads it. Every path it accepts is
// relative, clean and free of "..", and of NUL, so it stays inside the folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acquisition/verify_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto listing = tarnwick::acquisition::verify_detail::ParseManifest(text, "case/");
  for (const auto& file : listing.files) {
    const std::string& p = file.name;
    if (p.empty() || p.front() == '/' || p.find('\0') != std::string::npos) __builtin_trap();
    if (p == ".." || p.starts_with("../") || p.ends_with("/..") ||
        p.find("/../") != std::string::npos || p.find("//") != std::string::npos) {
      __builtin_trap();
    }
    if (file.digest.size() != 64) __builtin_trap();
  }
  return 0;
}
