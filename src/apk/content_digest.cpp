// The whole-file content digests of APK Signature Schemes v2 and v3.
#include "apk/content_digest.h"

#include "support/crypto/crypto.h"

#include <array>
#include <vector>

#include "apk/parallel.h"

namespace tarnwick::apk {

namespace {

constexpr size_t kChunkBytes = 1024 * 1024;
constexpr size_t kVerityBlockBytes = 4096;
// Equal to the tree's block size but used for another purpose: the alignment Get demands of the
// signing block.
constexpr size_t kPageBytes = 4096;

// Writes the low byte first, so a full chunk's length 0x00100000 becomes 00 00 10 00.
void PutU32(unsigned char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Hashes 4,096-byte blocks of a byte stream fed in arbitrary pieces.
class VerityLevel {
 public:
  void Feed(std::string_view data) {
    while (!data.empty()) {
      // Takes no more than the open block still lacks. With fill_ at 4000, a 200-byte piece gives
      // 96 bytes to finish that block and 104 to start the next.
      size_t n = std::min(data.size(), kVerityBlockBytes - fill_);
      std::copy_n(data.data(), n, block_.data() + fill_);
      fill_ += n;
      data.remove_prefix(n);
      // Flushing as soon as a block is full keeps fill_ below 4,096 between calls, so Finish pads
      // only a partial block and adds none when the stream ends on a boundary.
      if (fill_ == kVerityBlockBytes) Flush();
    }
  }
  // Hashes the zero-padded last block and returns the level's hashes.
  std::string Finish() {
    if (fill_ > 0) {
      std::fill(block_.begin() + static_cast<long>(fill_), block_.end(), 0);
      Flush();
    }
    // Moves the hashes out, so each level of the tree needs a VerityLevel of its own.
    return std::move(out_);
  }

 private:
  void Flush() {
    static constexpr unsigned char kSalt[8] = {};
    sha_.Update(std::string_view(reinterpret_cast<const char*>(kSalt), sizeof kSalt));
    sha_.Update(std::string_view(block_.data(), block_.size()));
    out_ += sha_.Finish().value_or(std::string(32, '\0'));
    fill_ = 0;
  }
  support::crypto::Hasher sha_{support::crypto::DigestAlgorithm::kSha256};
  std::array<char, kVerityBlockBytes> block_{};
  size_t fill_ = 0;
  std::string out_;
};

}  // namespace

// The first two sections are views into `apk`, whose bytes must outlive the digester; the end
// record is an own copy because it is patched below. Offsets must satisfy signing block <= central
// directory <= end record, or the unsigned subtractions wrap.
ContentDigester::ContentDigester(std::string_view apk, const ZipSections& sections,
                                 uint64_t signing_block_offset)
    : before_(apk.substr(0, signing_block_offset)),
      central_directory_(apk.substr(sections.cd_offset, sections.eocd_offset - sections.cd_offset)),
      eocd_(sections.eocd),
      signing_block_size_(sections.cd_offset - signing_block_offset) {
  // The end record as if the signing block were absent: its central-directory
  // offset field (at +16) points where the block starts.
  auto off = static_cast<uint32_t>(signing_block_offset);
  for (int i = 0; i < 4; ++i) eocd_[16 + i] = static_cast<char>(off >> (8 * i));
}

std::string ContentDigester::Chunked(bool sha512) const {
  using support::crypto::DigestAlgorithm;
  const DigestAlgorithm md = sha512 ? DigestAlgorithm::kSha512 : DigestAlgorithm::kSha256;
  const size_t md_len = support::crypto::DigestSize(md);
  std::vector<std::string_view> chunks;
  for (std::string_view s : {before_, central_directory_, std::string_view(eocd_)}) {
    // Restarting at 0 for each section keeps chunks from spanning two. Sections of 2.5 MiB, 10 KiB
    // and 22 bytes give 3 + 1 + 1 = 5 chunks.
    for (size_t at = 0; at < s.size(); at += kChunkBytes)
      chunks.push_back(s.substr(at, kChunkBytes));
  }
  // Chunks are independent, so their digests may be computed in any order.
  std::string chunk_digests(chunks.size() * md_len, '\0');
  size_t total = before_.size() + central_directory_.size() + eocd_.size();
  ParallelFor(chunks.size(), total, [&](size_t i) {
    unsigned char prefix[5] = {0xa5};
    // The chunk's actual length, which is below 1 MiB for a section's short last chunk.
    PutU32(prefix + 1, static_cast<uint32_t>(chunks[i].size()));
    support::crypto::Hasher h(md);
    h.Update(std::string_view(reinterpret_cast<const char*>(prefix), sizeof prefix));
    h.Update(chunks[i]);
    std::string d = h.Finish().value_or(std::string(md_len, '\0'));
    // Each task writes only its own md_len-byte slot, so tasks need no lock and the digests stay
    // in chunk order whichever finishes first.
    std::copy(d.begin(), d.end(), chunk_digests.begin() + static_cast<long>(i * md_len));
  });
  unsigned char prefix[5] = {0x5a};
  PutU32(prefix + 1, static_cast<uint32_t>(chunks.size()));
  support::crypto::Hasher h(md);
  h.Update(std::string_view(reinterpret_cast<const char*>(prefix), sizeof prefix));
  h.Update(chunk_digests);
  return h.Finish().value_or(std::string(md_len, '\0'));
}

std::string ContentDigester::Verity() const {
  VerityLevel bottom;
  bottom.Feed(before_);
  bottom.Feed(central_directory_);
  bottom.Feed(eocd_);
  // For 100 MiB, the 25,600 blocks give 819,200 bytes of hashes, the next level 6,400 and the next
  // 64, where the loop stops.
  std::string level = bottom.Finish();
  // Levels shrink by a factor of 128 each, until one block holds them all.
  while (level.size() > kVerityBlockBytes) {
    VerityLevel up;
    up.Feed(level);
    level = up.Finish();
  }
  // At most 4,096 bytes remain here, so this only ever pads; the single block is then hashed into
  // the root.
  level.resize(kVerityBlockBytes, '\0');
  VerityLevel top;
  top.Feed(level);
  std::string root = top.Finish();
  uint64_t total = before_.size() + central_directory_.size() + eocd_.size();
  // Appends the unpadded length, low byte first, making the value 32 + 8 = 40 bytes.
  for (int i = 0; i < 8; ++i) root.push_back(static_cast<char>(total >> (8 * i)));
  return root;
}

// Only successful values are cached; a misaligned block fails anew on each call. The map is
// unlocked, so one digester must not serve concurrent calls.
support::Result<std::string> ContentDigester::Get(ContentDigestKind kind) {
  if (auto it = cache_.find(kind); it != cache_.end()) return it->second;
  std::string value;
  switch (kind) {
    case ContentDigestKind::kChunkedSha256:
      value = Chunked(false);
      break;
    case ContentDigestKind::kChunkedSha512:
      value = Chunked(true);
      break;
    case ContentDigestKind::kVeritySha256:
      // The verity tree is only defined for a page-aligned signing block.
      if (before_.size() % kPageBytes != 0) {
        return std::unexpected(
            support::Errorf("APK Signing Block is not aligned on 4k boundary: {}", before_.size()));
      }
      if (signing_block_size_ % kPageBytes != 0) {
        return std::unexpected(support::Errorf(
            "APK Signing Block size is not multiple of page size: {}", signing_block_size_));
      }
      value = Verity();
      break;
  }
  cache_[kind] = value;
  return value;
}

}  // namespace tarnwick::apk
