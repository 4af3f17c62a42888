// A file carried inside the executable: its name and its bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace support {

struct EmbeddedFile {
  std::string_view name;
  std::span<const unsigned char> content;
};

}  // namespace support
