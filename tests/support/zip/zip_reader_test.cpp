// The streaming zip reader on archives from our writer and from python3's
// zipfile, and on cut, damaged and inflated ones.
#include "support/zip/zip_reader.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/zip/zip_writer.h"
#include "testing/archive_tools.h"

namespace support::zip {
namespace {

using namespace testing_archive;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads `zip` whole through a reader that hands out `step` bytes at a time.
class SteppingReader final : public Reader {
 public:
  // Keeps a view and not a copy, so the data must outlive the reader.
  SteppingReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(std::span<char> buffer) override {
    // The smallest of the room in the buffer, the bytes left and the step. Once the data is used
    // up this is 0, which tells the caller that the input has ended.
    const size_t n = std::min({buffer.size(), data_.size(), step_});
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Next gives an error, an empty result after the last entry, or an entry whose content is then
// copied out before Next is called again. An error from either place ends the read, and the
// entries collected so far are dropped.
Result<Entries> ReadAll(const std::string& zip, size_t step = 1 << 20) {
  SteppingReader in(zip, step);
  ZipReader reader(in);
  Entries entries;
  for (;;) {
    auto entry = reader.Next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return entries;
    EntryReader content(reader);
    StringWriter out;
    // Smaller than the large test entries, so their content takes many reads.
    std::array<char, 5000> buffer;
    if (auto s = Copy(content, out, buffer); !s) return std::unexpected(s.error());
    entries.emplace_back((*entry)->name, out.text());
  }
}

std::string OurZip(const Entries& entries) {
  StringWriter out;
  ZipWriter zip(out);
  for (const auto& [name, data] : entries) {
    auto sink = zip.CreateEntry(StreamingEntryHeader(name, 1700000000));
    // A name ending in a slash is a folder, and the writer refuses data for those, so the write is
    // skipped and its data is ignored.
    EXPECT_TRUE(sink && (name.ends_with("/") || (*sink)->Write(data)));
  }
  EXPECT_TRUE(zip.Close());
  return out.text();
}

// Covers a folder, an empty file, data that hardly compresses, long text, and a name with a
// control byte and a byte that is not valid UTF-8. Names must come back byte for byte.
const Entries kEntries = {
    {"getprop.txt", "ro.product.model=Pixel\n"},
    {"apks/", ""},
    {"apks/base.apk", MakeData(300000, "random", 4)},
    {"empty.txt", ""},
    {"logs/logcat.txt", MakeData(2000000, "text", 5)},
    {std::string("bad\x01name\xff"), "odd bytes in the name"},
};

TEST(ZipReaderTest, ReadsOurArchivesAndPythons) {
  const std::string ours = OurZip(kEntries);
  // Steps of 7 bytes split headers and signatures across reads, while the large step delivers many
  // records at once.
  for (size_t step : {size_t{1} << 20, size_t{7}}) {
    auto got = ReadAll(ours, step);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kEntries);
  }
  // Python is needed only from here on, so our own archives are checked first.
  TARNWICK_REQUIRE_TOOLS("python3");
  TempDir dir;
  // Stored and deflated entries with sizes in their headers, and Zip64 fields.
  ASSERT_EQ(RunShell("python3 -c \"import zipfile; z = zipfile.ZipFile('" + (dir / "py.zip") +
                     "', 'w'); z.writestr('a.txt', 'hello ' * 1000, zipfile.ZIP_DEFLATED); "
                     "z.writestr('b.bin', 'stored', zipfile.ZIP_STORED); "
                     "z.open('c', 'w', force_zip64=True).write(b'zip64'); z.close()\"")
                .status,
            0);
  auto got = ReadAll(ReadFile(dir / "py.zip"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Entries{{"a.txt",
                            [] {
                              std::string s;
                              for (int i = 0; i < 1000; ++i) s += "hello ";
                              return s;
                            }()},
                           {"b.bin", "stored"},
                           {"c", "zip64"}}));
}

TEST(ZipReaderTest, EveryCutIsNamedWithHowFarItRead) {
  const std::string zip = OurZip({{"a.txt", "alpha"}, {"b/", ""}, {"b/c.txt", "gamma gamma"}});
  // Tries each proper prefix, the empty one included. Some cuts fall exactly between two records,
  // where the data so far is well formed but the end record is still to come. The count in the
  // message must equal the prefix length, so the reader has to take in all the bytes before it
  // reports.
  for (size_t size = 0; size < zip.size(); ++size) {
    SCOPED_TRACE(size);
    auto got = ReadAll(zip.substr(0, size), 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kTruncated) << got.error().message();
    EXPECT_EQ(got.error().message(), fmt::format("zip: the data ends early, after {} bytes", size));
  }
}

TEST(ZipReaderTest, DamageIsCorrupt) {
  TARNWICK_REQUIRE_TOOLS("python3");
  TempDir dir;
  const std::string zip = OurZip({{"a.txt", MakeData(5000, "text", 1)}, {"b.txt", "beta"}});
  std::string crc = zip;
  // The octal escapes are bytes 7 and 8, which complete the descriptor signature. The CRC follows
  // those 4 bytes, and flipping one bit is enough for a mismatch.
  crc[zip.find("PK\7\10") + 4] ^= 1;  // the first descriptor's CRC
  std::string central = zip;
  // A central record has 46 fixed bytes before its name, so a.txt becomes x.txt there while the
  // local header keeps the old name.
  central[zip.find("PK\1\2") + 46] = 'x';  // the first central name
  // A bomb: the header declares 10 bytes, the deflate stream holds a million.
  ASSERT_EQ(RunShell("python3 -c \"import zipfile; z = zipfile.ZipFile('" + (dir / "bomb.zip") +
                     "', 'w'); z.writestr('bomb', '0' * 1000000, zipfile.ZIP_DEFLATED); "
                     "z.close()\"")
                .status,
            0);
  std::string bomb = ReadFile(dir / "bomb.zip");
  // The field is little-endian at offsets 22 to 25, so 10 goes in the first byte and the other
  // three must be cleared.
  bomb[22] = 10;  // the local header's uncompressed size
  bomb[23] = bomb[24] = bomb[25] = 0;
  // The header declares fewer compressed bytes than the stream needs.
  std::string short_data = ReadFile(dir / "bomb.zip");
  // The compressed size sits at offsets 18 to 21 and now says 3 bytes.
  short_data[18] = 3;
  short_data[19] = short_data[20] = short_data[21] = 0;
  struct Case {
    const char* name;
    std::string zip;
    std::string message;
  } cases[] = {
      {"compressed size too small", short_data, "zip: bomb: compressed data longer than declared"},
      {"CRC", crc, "zip: a.txt: CRC-32 mismatch"},
      {"central name", central, "zip: central directory record 1 does not match the entries read"},
      {"trailing data", zip + "x", "zip: data after the end record"},
      {"bomb", bomb, "zip: bomb: content longer than its declared 10 bytes"},
      {"not a zip", "hello world", "zip: no zip record at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAll(c.zip);
    ASSERT_FALSE(got);
    // Damage must be told apart from a cut archive, which has its own kind.
    EXPECT_EQ(got.error().kind(), ErrorKind::kCorrupt);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace support::zip
