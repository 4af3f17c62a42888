// Fuzz target: the serials read from `adb devices` output. A serial never
// holds the line feed or tab that separate the list, nor white space at its ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adb/device_list.h"

namespace {

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& serial : tarnwick::adb::ParseDevices(text)) {
    if (serial.find_first_of("\n\t") != std::string::npos) __builtin_trap();
    if (!serial.empty() && (Space(serial.front()) || Space(serial.back()))) __builtin_trap();
  }
  return 0;
}
