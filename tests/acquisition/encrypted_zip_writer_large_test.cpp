// A streaming entry past 4 GiB through the whole archive (slow).
#include <gtest/gtest.h>
#include <zlib.h>

#include "acquisition/encrypted_zip_writer.h"
#include "testing/archive_tools.h"

namespace tarnwick::acquisition {
namespace {

using namespace testing_archive;

// Streams one entry of 4,298,113,035 bytes, past what a zip's 32-bit size fields can hold, into an
// encrypted archive and checks that outside tools read it back. The reader makes its bytes from
// one small block and sums their CRC-32 on the way, so the entry can be compared without a second
// copy. The CRC is complete only once the writer has read to the end.
constexpr std::uint64_t kBigBytes = (4ull << 30) + (3 << 20) + 11;

// Yields `total` bytes of log-like text, never held whole, and their CRC-32.
class GeneratedReader final : public support::Reader {
 public:
  explicit GeneratedReader(std::uint64_t total)
      : total_(total), block_(MakeData(1 << 20, "text")) {}
  support::Result<size_t> Read(std::span<char> buffer) override {
    // The minimum is taken in 64 bits before the cast, and it is 0 once total_ is reached, which
    // ends the stream.
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), total_ - done_));
    for (size_t i = 0; i < n; ++i) {
      std::uint64_t pos = done_ + i;
      // Odd mebibytes have their lowest bit flipped: position 1048576 takes block_[0] ^ 1, so
      // neighbouring mebibytes differ.
      buffer[i] = block_[pos % block_.size()] ^ static_cast<char>((pos >> 20) & 1);
    }
    crc_ =
        static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer.data()), n));
    done_ += n;
    return n;
  }
  std::uint32_t crc() const { return crc_; }

 private:
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::string block_;
  std::uint32_t crc_ = 0;
};

TEST(EncryptedZipWriterLargeTest, EntryPastFourGiBUsesZip64) {
  TARNWICK_REQUIRE_TOOLS("age", "age-keygen", "python3", "unzip", "zipinfo");
  TempDir dir;
  AgeIdentity id = MakeAgeIdentity(dir);
  WriteFile(dir / "key.txt", id.recipient);
  auto w = NewEncryptedZipWriter("big", dir.path());
  ASSERT_TRUE(w) << w.error().message();
  GeneratedReader reader(kBigBytes);
  ASSERT_TRUE((*w)->CreateFileFromReader("backup.ab", reader));
  ASSERT_TRUE((*w)->CreateFileFromString("after.txt", "after\n"));
  ASSERT_TRUE((*w)->Close());

  CommandResult dec = AgeDecrypt(id, dir / "big.zip.age", dir / "big.zip");
  ASSERT_EQ(dec.status, 0) << dec.output;
  ZipView view = ReadZipView(dir / "big.zip", false);
  ASSERT_TRUE(view.ok) << view.raw;
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].file_size, kBigBytes);
  EXPECT_EQ(view.entries[0].crc, reader.crc());
  EXPECT_EQ(view.entries[0].extract_version, 45u);
  // Zip64 (version 4.5) is asked for by the entry that needs it; the small one stays at 2.0.
  EXPECT_EQ(view.entries[1].extract_version, 20u);
  CommandResult info = RunShell("zipinfo -v " + Q(dir / "big.zip"));
  EXPECT_NE(info.output.find("minimum software version required to extract:   4.5"),
            std::string::npos)
      << info.output;
  CommandResult t = RunShell("unzip -tq " + Q(dir / "big.zip"));
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_EQ(RunShell("unzip -p " + Q(dir / "big.zip") + " after.txt").output, "after\n");
}

}  // namespace
}  // namespace tarnwick::acquisition
