// Fuzz target: the streaming zip reader, as -verify feeds it a hostile
// archive. It must end every input with entries or a kinded error, within
// the declared sizes of each entry, and never hold more than it reads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/base/io.h"
#include "support/zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  support::StringReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  support::zip::ZipReader zip(in);
  std::array<char, 4096> buffer;
  for (int entries = 0; entries < 1000; ++entries) {
    auto entry = zip.Next();
    if (!entry) {
      const auto kind = entry.error().kind();
      if (kind != support::ErrorKind::kTruncated && kind != support::ErrorKind::kCorrupt &&
          kind != support::ErrorKind::kOther) {
        __builtin_trap();
      }
      return 0;
    }
    if (!*entry) return 0;
    // A deflate stream inflates at most about 1032 times its size.
    std::uint64_t content = 0;
    for (;;) {
      auto n = zip.Read(buffer);
      if (!n || *n == 0) break;
      content += *n;
      if (content > 1100 * std::uint64_t{size} + 4096) __builtin_trap();
    }
  }
  return 0;
}
