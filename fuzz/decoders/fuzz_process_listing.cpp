// Fuzz target: the host's decoder of the collector's `ps` listing, and the
// processes.json form of what it decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adb/collector.h"
#include "support/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto listing = tarnwick::adb::DecodeProcesses(text);
  // A rejected listing always says why.
  if (!listing && listing.error().message().empty()) __builtin_trap();
  if (listing && *listing) {
    support::json::Writer w(4);
    w.BeginArray();
    for (const tarnwick::adb::ProcessInfo& process : **listing) process.WriteJson(w);
    w.EndArray();
    // Whatever decodes can be written again.
    if (!w.Finish()) __builtin_trap();
  }
  return 0;
}
