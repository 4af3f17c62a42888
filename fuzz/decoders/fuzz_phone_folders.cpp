// Fuzz target: the phone's temporary and storage folders read from `env`
// output. Both always end in "/" and never hold a line feed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adb/phone_folders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarnwick::adb::PhoneFolders folders = tarnwick::adb::ParsePhoneFolders(text);
  for (const std::string& folder : {folders.TmpDir, folders.SdCard}) {
    if (folder.empty() || folder.back() != '/') __builtin_trap();
    if (folder.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
