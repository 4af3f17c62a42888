// The APK Signing Block and its id-value pairs.
#include "apk/signing_block.h"

#include "apk/bytes.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;

namespace {
constexpr std::string_view kMagic = "APK Sig Block 42";
// The size of a block with no pairs: two 8-byte size fields and the 16-byte magic.
constexpr uint64_t kMinBlockBytes = 32;
}  // namespace

Result<SigningBlock> FindSigningBlock(std::string_view apk, const ZipSections& sections) {
  if (sections.cd_offset + sections.cd_size != sections.eocd_offset) {
    return std::unexpected(
        Errorf("ZIP Central Directory is not immediately followed by End of Central Directory. CD "
               "end: {}, "
               "EoCD start: {}",
               sections.cd_offset + sections.cd_size, sections.eocd_offset));
  }
  if (sections.cd_offset < kMinBlockBytes) {
    return std::unexpected(
        Errorf("APK too small for APK Signing Block. ZIP Central Directory offset: {}",
               sections.cd_offset));
  }
  // The last 24 bytes before the central directory are the trailing size and the magic. The
  // minimum checked above keeps this subtraction from wrapping.
  std::string_view footer = apk.substr(sections.cd_offset - 24, 24);
  if (footer.substr(8) != kMagic) return Fail("no APK Signing Block before ZIP Central Directory");
  uint64_t size = LoadU64(footer, 0);
  // The Java verifier holds the block in one int-indexed buffer, hence the upper bound.
  if (size < 24 || size > 0x7fffffffULL - 8) {
    return std::unexpected(Errorf("APK Signing Block size out of range: {}", size));
  }
  // The stored size leaves out the leading size field, so its 8 bytes are added back. The upper
  // bound above rules out overflow here.
  uint64_t total = size + 8;
  if (total > sections.cd_offset) {
    return std::unexpected(
        Errorf("APK Signing Block offset out of range: -{}", total - sections.cd_offset));
  }
  uint64_t offset = sections.cd_offset - total;
  // Since total is at most cd_offset, this read stays inside the bytes before the central
  // directory.
  uint64_t header_size = LoadU64(apk, offset);
  if (header_size != size) {
    return std::unexpected(Errorf(
        "APK Signing Block sizes in header and footer do not match: {} vs {}", header_size, size));
  }
  return SigningBlock{offset, apk.substr(offset, total)};
}

Result<std::string_view> FindSchemeBlock(const SigningBlock& block, uint32_t id) {
  // Drops the leading size field (8 bytes) and the trailing size and magic (24), so the block must
  // be at least 32 bytes long, as FindSigningBlock ensures. A 44-byte block leaves 12 bytes: one
  // pair with an 8-byte length of 4, an id and an empty value.
  ByteReader pairs(block.bytes.substr(8, block.bytes.size() - 32));
  for (int entry = 1; !pairs.empty(); ++entry) {
    if (pairs.remaining() < 8) {
      return std::unexpected(
          Errorf("insufficient data to read size of APK Signing Block entry #{}", entry));
    }
    uint64_t len = *pairs.U64();
    // The length counts the 4-byte id, so a smaller one could not hold it. This must pass before
    // the pair is taken and its id loaded.
    if (len < 4 || len > 0x7fffffff || len > pairs.remaining()) {
      return std::unexpected(
          Errorf("APK Signing Block entry #{} size out of range: {}", entry, len));
    }
    std::string_view pair = *pairs.Bytes(len);
    if (LoadU32(pair, 0) == id) return pair.substr(4);
  }
  return std::unexpected(
      Errorf("no APK Signature Scheme block in APK Signing Block with ID: {:#x}", id));
}

}  // namespace tarnwick::apk
