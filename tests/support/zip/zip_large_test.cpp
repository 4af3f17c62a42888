// Zip64 for sizes and offsets past 4 GiB (slow: writes about 4 GiB to disk).
#include <gtest/gtest.h>
#include <zlib.h>

#include "support/zip/zip_writer.h"
#include "testing/archive_tools.h"

namespace support::zip {
namespace {

using namespace testing_archive;

// 4 GiB plus 1 MiB, 4296015872 bytes, which no longer fits a 32-bit size field.
constexpr std::uint64_t kBigBytes = (4ull << 30) + (1 << 20);

TEST(ZipLargeTest, EntryAndOffsetPastFourGiBUseZip64) {
  TARNWICK_REQUIRE_TOOLS("python3", "unzip", "zipinfo");
  TempDir dir;
  std::uint32_t crc = 0;
  {
    // This scope destroys the writer and then the file sink before the archive is read back.
    FileSink file(dir / "big.zip");
    ZipWriter zip(file);
    auto sink = zip.CreateEntry(StreamingEntryHeader("random.bin", 1700000000));
    ASSERT_TRUE(sink);
    // Incompressible, so that the compressed size and the next offset pass 4 GiB too.
    std::string block = MakeData(8 << 20, "random", 3);
    for (std::uint64_t done = 0; done < kBigBytes; done += block.size()) {
      block[0] = static_cast<char>(done >> 23);  // no two blocks alike
      // The size is no multiple of the block: 512 full blocks make 4 GiB, and the last piece is
      // cut to the remaining 1 MiB.
      std::string_view piece(block.data(), std::min<std::uint64_t>(block.size(), kBigBytes - done));
      // The CRC is carried from piece to piece, so the whole content never has to be in memory.
      crc = static_cast<std::uint32_t>(
          crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
      ASSERT_TRUE((*sink)->Write(piece));
    }
    // This entry is tiny, but its local header starts after the big one, so only its offset needs
    // Zip64.
    auto small = zip.CreateEntry(StreamingEntryHeader("after.txt", 1700000000));
    ASSERT_TRUE(small);
    ASSERT_TRUE((*small)->Write("after the big one\n"));
    ASSERT_TRUE(zip.Close());
  }
  ZipView view = ReadZipView(dir / "big.zip", false);
  ASSERT_TRUE(view.ok) << view.raw;
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].file_size, kBigBytes);
  EXPECT_GT(view.entries[0].compress_size, 0xffffffffull);
  EXPECT_EQ(view.entries[0].crc, crc);
  // 45 stands for version 4.5, the first with Zip64; zipinfo prints it in that form below.
  EXPECT_EQ(view.entries[0].extract_version, 45u);
  EXPECT_GT(view.entries[1].header_offset, 0xffffffffull);
  EXPECT_EQ(view.entries[1].extract_version, 45u);

  CommandResult info = RunShell("zipinfo -v " + Q(dir / "big.zip"));
  EXPECT_NE(info.output.find("minimum software version required to extract:   4.5"),
            std::string::npos)
      << info.output;
  // Extracting by name makes unzip follow the 64-bit offset to the second entry.
  CommandResult p = RunShell("unzip -p " + Q(dir / "big.zip") + " after.txt");
  EXPECT_EQ(p.output, "after the big one\n");
  CommandResult t = RunShell("unzip -tq " + Q(dir / "big.zip"));
  EXPECT_EQ(t.status, 0) << t.output;
}

}  // namespace
}  // namespace support::zip
