// Fuzz target: the host's decoder of the collector's `find` lines, and the
// files.json form of what it decodes. A line either decodes or is skipped,
// so there are never more records than lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adb/collector.h"
#include "support/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<tarnwick::adb::FileInfo> records = tarnwick::adb::DecodeFindOutput(text);
  if (records.size() > static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1) {
    __builtin_trap();
  }
  support::json::Writer w(4);
  w.BeginArray();
  for (const tarnwick::adb::FileInfo& record : records) record.WriteJson(w);
  w.EndArray();
  // Whatever decodes can be written again.
  if (!w.Finish()) __builtin_trap();
  return 0;
}
