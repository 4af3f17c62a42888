// Zip structure reading on a fixture and on edited copies of it.
#include "apk/zip.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "apk/bytes.h"

namespace tarnwick::apk {
namespace {

// Edits copies of one signed APK and checks that ZipArchive::Open accepts each or refuses it with
// an exact message, then looks up an entry and reads it through Find and Read. Each test loads the
// archive again, so an edit in one cannot reach another. The edit offsets are worked out from the
// archive's own end record and so follow the layout of the fixture. A file that cannot be read
// gives an empty string, which the first assertion of either test turns into a failure.
std::string Fixture() {
  std::ifstream in(std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/apk/fixtures/rsa-v1.apk",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overwrites four bytes in place, lowest byte first as ZIP stores numbers: 0x01020304 becomes 04
// 03 02 01. The caller makes sure that at + 3 is still inside b.
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(ZipArchiveTest, EditedArchives) {
  const std::string apk = Fixture();
  const size_t eocd = apk.rfind("PK\x05\x06");
  ASSERT_NE(eocd, std::string::npos);
  const uint32_t cd = LoadU32(apk, eocd + 16);
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    std::string error;  // empty: opens
  };
  // The Zip64 locator is 20 bytes long and ends where the end record begins, so writing its
  // signature at eocd - 20 is enough to make the archive look like ZIP64.
  const Case cases[] = {
      {"as signed", [](std::string&) {}, ""},
      {"with a comment",
       [&](std::string& b) {
         // The comment length sits at offset 20 of the end record; 5 agrees with the five bytes
         // appended next.
         b[eocd + 20] = 5;
         b += "hello";
       },
       ""},
      {"comment length not matching", [&](std::string& b) { b[eocd + 20] = 1; },
       "not a ZIP archive"},
      {"empty", [](std::string& b) { b.clear(); }, "not a ZIP archive"},
      {"Zip64 locator", [&](std::string& b) { b.replace(eocd - 20, 4, "PK\x06\x07"); },
       "ZIP64 APK not supported"},
      {"directory beyond the end record", [&](std::string& b) { PutU32(b, eocd + 16, eocd + 1); },
       fmt::format("ZIP Central Directory start offset out of range: {}. ZIP End of Central "
                   "Directory offset: {}",
                   eocd + 1, eocd)},
      {"record signature broken", [&](std::string& b) { b[cd] = 'X'; },
       fmt::format("malformed ZIP Central Directory record #1 at file offset {}: not a Central "
                   "Directory record. Signature: 0x2014b58",
                   cd)},
      {"two records on one local header",
       [&](std::string& b) {
         // A directory record is 46 fixed bytes plus the name, extra and comment, whose lengths
         // are at 28, 30 and 32. With cd at 1000, a 19-byte name and nothing else, the second
         // record starts at 1065.
         size_t second = cd + 46 + LoadU16(b, cd + 28) + LoadU16(b, cd + 30) + LoadU16(b, cd + 32);
         // Offset 42 holds the position of the local header, so both entries now claim the same
         // bytes.
         PutU32(b, second + 42, LoadU32(b, cd + 42));
       },
       "ZIP entries AndroidManifest.xml and classes.dex overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = apk;
    c.edit(b);
    auto zip = ZipArchive::Open(b);
    EXPECT_EQ(zip ? "" : zip.error().message(), c.error);
  }
}

TEST(ZipArchiveTest, ReadsEntriesAndChecksTheirSizes) {
  std::string apk = Fixture();
  auto zip = ZipArchive::Open(apk);
  ASSERT_TRUE(zip.has_value());
  const ZipEntry* hello = zip->Find("assets/hello.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->method, 8);
  std::string want;
  for (int i = 0; i < 20; ++i) want += "hello, fixture\n";
  EXPECT_EQ(zip->Read(*hello).value_or(""), want);
  EXPECT_EQ(zip->Find("no/such"), nullptr);

  // Find returns a pointer to const, so the size is changed in a copy: 20 lines of 15 bytes unpack
  // to 300, while the copy claims 299.
  ZipEntry wrong = *hello;
  wrong.uncompressed_size -= 1;
  EXPECT_EQ(zip->Read(wrong).error().message(),
            "uncompressed size mismatch between local file header and central directory for entry "
            "assets/hello.txt");
}

}  // namespace
}  // namespace tarnwick::apk
