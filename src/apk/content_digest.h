// The whole-file content digests that APK Signature Schemes v2 and v3 sign.
//
// Three sections are digested: the bytes before the APK Signing Block, the
// central directory, and the end record with its central-directory offset
// replaced by the signing block's offset (so the digest does not depend on the
// block it is stored in).
//   chunked:  1,048,576-byte chunks that never span sections; chunk digest =
//             H(0xa5 ‖ uint32 length ‖ chunk), top = H(0x5a ‖ uint32 count ‖ chunk digests).
//   verity:   a SHA-256 Merkle tree over 4,096-byte blocks of the three
//             sections concatenated, every block hash salted with 8 zero
//             bytes, the last block of each level zero-padded; value =
//             root ‖ uint64 total length.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apk/zip.h"
#include "support/base/error.h"

namespace tarnwick::apk {

enum class ContentDigestKind { kChunkedSha256, kChunkedSha512, kVeritySha256 };

// Computes each digest once per APK and keeps it, since v2 and v3 digest the
// same three sections.
class ContentDigester {
 public:
  ContentDigester(std::string_view apk, const ZipSections& sections, uint64_t signing_block_offset);

  // The digest of `kind`; fails for verity when the signing block is not
  // aligned to 4,096 bytes as that digest requires.
  support::Result<std::string> Get(ContentDigestKind kind);

 private:
  std::string Chunked(bool sha512) const;
  std::string Verity() const;

  std::string_view before_;
  std::string_view central_directory_;
  std::string eocd_;
  uint64_t signing_block_size_;
  std::map<ContentDigestKind, std::string> cache_;
};

}  // namespace tarnwick::apk
