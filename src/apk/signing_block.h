// The APK Signing Block that sits between the zip entries and the central
// directory, and the id-value pairs inside it.
//
// Layout (little-endian):
//   uint64 size          bytes after this field, up to and including the magic
//   pairs...             uint64 length ‖ uint32 id ‖ value (length - 4 bytes)
//   uint64 size          the same value again
//   "APK Sig Block 42"   16-byte magic, ending right where the central directory starts
#pragma once

#include <cstdint>
#include <string_view>

#include "apk/zip.h"
#include "support/base/error.h"

namespace tarnwick::apk {

inline constexpr uint32_t kV2BlockId = 0x7109871a;
inline constexpr uint32_t kV3BlockId = 0xf05368c0;
inline constexpr uint32_t kV31BlockId = 0x1b93ad61;

struct SigningBlock {
  uint64_t offset = 0;     // where the block starts in the file
  std::string_view bytes;  // the whole block, both size fields and the magic included
};

// Finds the block before the central directory. An error means "no block"
// (the platform then treats the APK as carrying no v2/v3 signature).
support::Result<SigningBlock> FindSigningBlock(std::string_view apk, const ZipSections& sections);

// The value of the first pair with `id`. An error means the scheme is absent,
// including when the pairs are malformed before `id` is reached.
support::Result<std::string_view> FindSchemeBlock(const SigningBlock& block, uint32_t id);

}  // namespace tarnwick::apk
