// The zip writer's records, both header profiles, Zip64 by entry count and failures.
#include "support/zip/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>

#include "support/base/calendar.h"
#include "testing/archive_tools.h"

namespace support::zip {
namespace {

using namespace testing_archive;

constexpr std::int64_t kMtime = 1700000000;  // 2023-11-14 22:13:20 UTC

// Puts the bytes together from the highest down: 50 4b 03 04 gives 0x04034b50. The cast to
// unsigned char matters for bytes from 0x80 up, which a signed char would extend with ones over
// the higher bits. The caller keeps at + 3 inside the string.
std::uint32_t Le32(const std::string& b, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The date and time a zip reader should show for `t` in local time. DOS times have steps of two
// seconds, hence tm_sec / 2 * 2: 21 becomes 20.
std::vector<std::int64_t> LocalDateTime(std::int64_t t) {
  std::time_t tt = t;
  const std::tm tm = support::LocalCalendarTime(tt).value_or(support::LocalTime{}).fields;
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2};
}

Status WriteEntry(ZipWriter& zip, const EntryHeader& h, const std::string& data) {
  auto sink = zip.CreateEntry(h);
  if (!sink) return std::unexpected(sink.error());
  // Writes in slices, so an entry's data reaches the sink over several calls: 307205 bytes take
  // 31, the last with 7205. Empty data leads to no Write at all, and the entry must still come out
  // valid.
  for (size_t pos = 0; pos < data.size(); pos += 10000) {
    if (auto s = (*sink)->Write(std::string_view(data).substr(pos, 10000)); !s) return s;
  }
  return {};
}

TEST(ZipWriterTest, StreamingProfileIsReadByEveryTool) {
  TARNWICK_REQUIRE_TOOLS("python3", "unzip", "zipinfo");
  TempDir dir;
  struct Entry {
    std::string name;
    std::string data;
  };
  // "big.txt" is there twice with different data: the writer keeps both entries, and the checks
  // below go by position, since a name would not tell them apart.
  const std::vector<Entry> entries = {
      {"big.txt", MakeData(300 * 1024 + 5, "text")},
      {"donn\xc3\xa9"
       "es/\xc3\xa9t\xc3\xa9.txt",
       "caf\xc3\xa9\n"},
      {"empty.bin", ""},
      {"big.txt", MakeData(70 * 1024, "random")},
  };
  {
    // The writer and its file live in a block of their own, so both are gone before the archive is
    // read.
    FileSink file(dir / "a.zip");
    ZipWriter zip(file, WriterOptions{5, 64 * 1024, 3});
    for (const Entry& e : entries) {
      ASSERT_TRUE(WriteEntry(zip, StreamingEntryHeader(e.name, kMtime), e.data));
    }
    ASSERT_TRUE(zip.Close());
    EXPECT_TRUE(zip.Close()) << "a second Close does nothing";
  }
  ZipView view = ReadZipView(dir / "a.zip");
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  ASSERT_EQ(view.entries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntryView& v = view.entries[i];
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.name, entries[i].name);
    EXPECT_EQ(v.sha256, Sha256Hex(entries[i].data));
    EXPECT_EQ(v.crc, crc32_z(0, reinterpret_cast<const Bytef*>(entries[i].data.data()),
                             entries[i].data.size()));
    // Bit 3 (0x0008) announces a data descriptor, bit 11 (0x0800) a name in UTF-8. Only entry 1
    // has a name beyond ASCII, so only it has both.
    EXPECT_EQ(v.flag_bits, i == 1 ? 0x0808u : 0x0008u);
    // Method 8 is deflate, which this profile uses even for the empty entry and for random data
    // that hardly shrinks.
    EXPECT_EQ(v.compress_type, 8u);
    EXPECT_EQ(v.create_system, 0u);
    EXPECT_EQ(v.create_version, 20u);
    EXPECT_EQ(v.extract_version, 20u);
    EXPECT_EQ(v.external_attr, 0u);
    EXPECT_EQ(v.internal_attr, 0u);
    EXPECT_EQ(v.comment, "");
    EXPECT_EQ(v.extra, TimestampExtraHex(kMtime));
    EXPECT_EQ(v.date_time, LocalDateTime(kMtime));
  }

  // The local header carries zeros; the data descriptor has its signature.
  const std::string bytes = ReadFile(dir / "a.zip");
  EXPECT_EQ(Le32(bytes, 0), 0x04034b50u);
  EXPECT_EQ(Le16(bytes, 4), 20);      // version needed
  EXPECT_EQ(Le16(bytes, 6), 0x0008);  // flags
  EXPECT_EQ(Le32(bytes, 14), 0u);     // CRC-32
  EXPECT_EQ(Le32(bytes, 18), 0u);     // compressed size
  EXPECT_EQ(Le32(bytes, 22), 0u);     // uncompressed size
  // A descriptor with 4-byte sizes takes 16 bytes: signature, CRC-32, compressed and uncompressed
  // size. That of the first entry ends where the second local header starts, so it is found by
  // going back from there.
  size_t descriptor = view.entries[1].header_offset - 16;
  EXPECT_EQ(Le32(bytes, descriptor), 0x08074b50u);
  EXPECT_EQ(Le32(bytes, descriptor + 4), view.entries[0].crc);
  EXPECT_EQ(Le32(bytes, descriptor + 8), view.entries[0].compress_size);
  EXPECT_EQ(Le32(bytes, descriptor + 12), view.entries[0].file_size);

  CommandResult t = RunShell("unzip -t " + Q(dir / "a.zip"));
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
  CommandResult info = RunShell("zipinfo -v " + Q(dir / "a.zip"));
  EXPECT_EQ(info.status, 0) << info.output;
  // zipinfo's own wording, matched with its column spacing.
  for (const char* line : {"file system or operating system of origin:      MS-DOS, OS/2 or NT FAT",
                           "version of encoding software:                   2.0",
                           "minimum software version required to extract:   2.0",
                           "compression method:                             deflated",
                           "extended local header:                          yes",
                           "length of extra field:                          9 bytes",
                           "A subfield with ID 0x5455 (universal time) and 5 data bytes"}) {
    EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
  }
}

TEST(ZipWriterTest, FolderProfileHasUnixModesAndStoredFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "checks the Unix modes of a Linux folder with Linux's unzip and python3";
#else
  TARNWICK_REQUIRE_TOOLS("python3", "unzip", "zipinfo");
  TempDir dir;
  const std::string root = dir / "acq";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // The umask can clear bits of this mode. A common 022 leaves 0750 whole, which the fixed 040750
  // below relies on.
  ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0750), 0);
  WriteFile(root + "/hashes.csv", "a,b\n");
  // Made read-only only after its content is written. chmod, unlike mkdir, is not subject to the
  // umask, so the file modes are exact.
  ASSERT_EQ(::chmod((root + "/hashes.csv").c_str(), 0444), 0);
  WriteFile(root + "/notes.txt", MakeData(5000, "text"));
  ASSERT_EQ(::chmod((root + "/notes.txt").c_str(), 0644), 0);

  {
    FileSink file(dir / "f.zip");
    ZipWriter zip(file);
    struct stat st;
    ASSERT_EQ(::stat((root + "/empty").c_str(), &st), 0);
    // The name goes in without a slash and comes out as "empty/", the form that marks a folder in
    // a zip. st_mode brings the file type along with the permissions.
    ASSERT_TRUE(zip.AddDirectory("empty", st.st_mode, st.st_mtime));
    for (const char* name : {"hashes.csv", "notes.txt"}) {
      std::string path = root + "/" + name;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      auto sink =
          zip.AddFile(name, st.st_mode, st.st_mtime, static_cast<std::uint64_t>(st.st_size));
      ASSERT_TRUE(sink) << sink.error().message();
      ASSERT_TRUE((*sink)->Write(ReadFile(path)));
    }
    ASSERT_TRUE(zip.Close());
  }

  ZipView view = ReadZipView(dir / "f.zip");
  ASSERT_TRUE(view.ok) << view.raw;
  EXPECT_EQ(view.bad_entry, "");
  ASSERT_EQ(view.entries.size(), 3u);
  const ZipEntryView& folder = view.entries[0];
  EXPECT_EQ(folder.name, "empty/");
  EXPECT_EQ(folder.compress_type, 0u);
  EXPECT_EQ(folder.flag_bits, 0u);
  EXPECT_EQ(folder.file_size, 0u);
  EXPECT_EQ(folder.compress_size, 0u);
  // The upper 16 bits hold the Unix mode with the file type, the low byte the DOS attributes: 0x10
  // for a folder, 0x01 for a file without write permission. The folder thus gets 0x41e80010, and
  // notes.txt with mode 0644 has no DOS bit.
  EXPECT_EQ(folder.external_attr, (040750u << 16) | 0x10u);
  EXPECT_EQ(view.entries[1].external_attr, (0100444u << 16) | 0x01u);
  EXPECT_EQ(view.entries[2].external_attr, 0100644u << 16);
  for (const ZipEntryView& v : view.entries) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.create_system, 3u);
    EXPECT_EQ(v.create_version, 20u);
    struct stat st;
    ASSERT_EQ(::stat((root + "/" + v.name).c_str(), &st), 0);
    std::time_t t = st.st_mtime;
    // This profile's DOS time is in UTC, while the streaming profile above is checked against
    // local time.
    const std::tm tm = support::UtcCalendarTime(t).value_or(std::tm{});
    EXPECT_EQ(v.date_time, (std::vector<std::int64_t>{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                      tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2}));
    EXPECT_EQ(v.extra, TimestampExtraHex(static_cast<std::uint32_t>(st.st_mtime)));
  }
  // No data descriptor follows the folder: the next local header comes right after it.
  const std::string bytes = ReadFile(dir / "f.zip");
  // A local header has 30 fixed bytes, then the 6 of "empty/" and the 9 of the timestamp field, so
  // the next one starts at 45. A descriptor of 16 bytes would move it to 61.
  EXPECT_EQ(view.entries[1].header_offset, 30u + 6 + 9);

  CommandResult info = RunShell("zipinfo -v " + Q(dir / "f.zip"));
  EXPECT_EQ(info.status, 0) << info.output;
  for (const char* line : {"file system or operating system of origin:      Unix",
                           "Unix file attributes (040750 octal):            drwxr-x---",
                           "MS-DOS file attributes (10 hex):                dir",
                           "Unix file attributes (100444 octal):            -r--r--r--",
                           "MS-DOS file attributes (01 hex):                read-only",
                           "Unix file attributes (100644 octal):            -rw-r--r--",
                           "compression method:                             none (stored)"}) {
    EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
  }
  CommandResult t = RunShell("unzip -t " + Q(dir / "f.zip"));
  EXPECT_EQ(t.status, 0) << t.output;
#endif
}

TEST(ZipWriterTest, SizeHintFromFourGiBPutsZip64InTheLocalHeader) {
  TARNWICK_REQUIRE_TOOLS("python3", "unzip");
  TempDir dir;
  {
    FileSink file(dir / "hint.zip");
    ZipWriter zip(file);
    // The hint is 4294967295, one byte below 4 GiB. A 32-bit size field uses just this value to
    // refer to the Zip64 field, so it can no longer stand for a size itself.
    auto sink = zip.AddFile("hinted.bin", 0100644, kMtime, 0xffffffffull);
    ASSERT_TRUE(sink);
    // Only 22 bytes follow. The hint decides the layout of the header but does not bind the size.
    ASSERT_TRUE((*sink)->Write("smaller than announced"));
    ASSERT_TRUE(zip.Close());
  }
  const std::string bytes = ReadFile(dir / "hint.zip");
  EXPECT_EQ(Le16(bytes, 4), 45);                // version needed
  EXPECT_EQ(Le32(bytes, 18), 0xffffffffu);      // sizes are in the Zip64 field
  // The Zip64 field takes 20 bytes: ID and length with 2 each, then two sizes of 8.
  EXPECT_EQ(Le16(bytes, 28), 9 + 20);           // timestamp and Zip64 extra fields
  // The extra fields start after the 30 fixed bytes and the 10 of "hinted.bin"; the timestamp
  // field of 9 comes first, which puts the Zip64 field at 49.
  EXPECT_EQ(Le16(bytes, 30 + 10 + 9), 0x0001);  // Zip64 header ID
  ZipView view = ReadZipView(dir / "hint.zip");
  ASSERT_TRUE(view.ok) << view.raw;
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].extract_version, 45u);
  EXPECT_EQ(view.entries[0].file_size, 22u);
  // The descriptor then has 8-byte sizes: signature, CRC, 8 + 8 bytes.
  size_t descriptor = 30 + 10 + 29 + view.entries[0].compress_size;
  EXPECT_EQ(Le32(bytes, descriptor), 0x08074b50u);
  // The compressed size fills bytes 8 to 15 and the uncompressed size starts at 16. The check at
  // 12 reads the upper half of the first, which is 0 for so small an entry.
  EXPECT_EQ(Le32(bytes, descriptor + 8), view.entries[0].compress_size);
  EXPECT_EQ(Le32(bytes, descriptor + 12), 0u);
  EXPECT_EQ(Le32(bytes, descriptor + 16), 22u);
  CommandResult t = RunShell("unzip -t " + Q(dir / "hint.zip"));
  EXPECT_EQ(t.status, 0) << t.output;
}

TEST(ZipWriterTest, EntryCountAboveClassicLimitUsesZip64End) {
  TARNWICK_REQUIRE_TOOLS("python3", "unzip");
  TempDir dir;
  // The count in the classic end record has 16 bits, so 65536 entries do not fit in it.
  constexpr size_t kEntries = 65536;
  {
    FileSink file(dir / "many.zip");
    ZipWriter zip(file, WriterOptions{5, 64 * 1024, 1});
    for (size_t i = 0; i < kEntries; ++i) {
      // The entries get no data, and no call here ends one: going on to the next entry or to Close
      // has to do that.
      ASSERT_TRUE(zip.CreateEntry(StreamingEntryHeader(fmt::format("{}", i), kMtime)));
    }
    ASSERT_TRUE(zip.Close());
  }
  const std::string bytes = ReadFile(dir / "many.zip");
  // Zip64 end record (56 bytes), locator (20) and the classic end record (22).
  ASSERT_GT(bytes.size(), 98u);
  // 56 + 20 + 22 = 98 bytes from the end, which holds because the archive has no comment after its
  // last record. The locator is then at z64 + 56 and the classic end record at z64 + 76.
  size_t z64 = bytes.size() - 98;
  EXPECT_EQ(Le32(bytes, z64), 0x06064b50u);
  EXPECT_EQ(Le32(bytes, z64 + 56), 0x07064b50u);
  EXPECT_EQ(Le32(bytes, z64 + 76), 0x06054b50u);
  // 0xffff in the classic count sends a reader to the Zip64 record for the real number.
  EXPECT_EQ(Le16(bytes, z64 + 76 + 10), 0xffff);
  ZipView view = ReadZipView(dir / "many.zip", false);
  ASSERT_TRUE(view.ok) << view.raw.substr(0, 2000);
  ASSERT_EQ(view.entries.size(), kEntries);
  EXPECT_EQ(view.entries.back().name, "65535");
  CommandResult t = RunShell("unzip -tq " + Q(dir / "many.zip"));
  EXPECT_EQ(t.status, 0) << t.output.substr(0, 2000);
}

TEST(ZipWriterTest, SinkFailureMidEntryReachesTheCallerAndRepeats) {
  FailingSink sink(200 * 1024);
  ZipWriter zip(sink, WriterOptions{5, 64 * 1024, 2});
  auto entry = zip.CreateEntry(StreamingEntryHeader("a", kMtime));
  ASSERT_TRUE(entry);
  // Random data hardly shrinks, so 4 MiB of it surely goes beyond the 200 KiB the sink takes.
  std::string data = MakeData(4 * 1024 * 1024, "random");
  Status s;
  // A Status starts out as success, which lets the loop begin; it ends with the first Write that
  // reports the failure.
  for (size_t pos = 0; s && pos < data.size(); pos += 32 * 1024) {
    s = (*entry)->Write(std::string_view(data).substr(pos, 32 * 1024));
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sink full");
  // The failure sticks to the writer: a new entry and Close repeat the sink's text, so a caller
  // that missed it in Write still learns of it.
  auto next = zip.CreateEntry(StreamingEntryHeader("b", kMtime));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "sink full");
  auto close = zip.Close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), "sink full");
}

TEST(ZipWriterTest, MisuseFailsWithClearTexts) {
  StringWriter out;
  ZipWriter zip(out);
  // The slash at the end of the name is what makes this a folder entry.
  auto folder = zip.CreateEntry(StreamingEntryHeader("d/", kMtime));
  ASSERT_TRUE(folder);
  auto w = (*folder)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "zip: cannot write data to a folder entry");
  // A zip stores the length of a name in 16 bits, so 65535 bytes is the most and 70000 cannot be
  // written.
  auto long_name = zip.CreateEntry(StreamingEntryHeader(std::string(70000, 'n'), kMtime));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "zip: entry name too long");
  // Unlike a sink failure, the two refusals above leave the writer usable, and Close succeeds.
  ASSERT_TRUE(zip.Close());
  auto late = zip.CreateEntry(StreamingEntryHeader("late", kMtime));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "zip: writer is closed");
  // The same call as before, now with another text: that the entry is finished counts before its
  // being a folder.
  auto stale = (*folder)->Write("x");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "zip: write to a finished entry");
}

TEST(ZipWriterTest, DosDateTimeFieldsAndClamping) {
  struct Case {
    const char* name;
    std::int64_t t;
    std::uint16_t date, time;
  };
  // The date is (year - 1980) << 9 | month << 5 | day, the time hour << 11 | minute << 5 | second
  // / 2. 1700000001 is 2023-11-14 22:13:21, so the year is 43 and the seconds 21 / 2 = 10. Time 0
  // lies in 1970, which the year field cannot hold, and becomes the first day of 1980 at midnight.
  const Case cases[] = {
      {"1980 start", 315532800, (0 << 9) | (1 << 5) | 1, 0},
      {"odd seconds round down", 1700000001, (43 << 9) | (11 << 5) | 14,
       (22 << 11) | (13 << 5) | 10},
      {"leap day", 1709214358, (44 << 9) | (2 << 5) | 29, (13 << 11) | (45 << 5) | 29},
      {"before 1980 clamps", 0, (0 << 9) | (1 << 5) | 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // UTC keeps the wanted values the same in whatever time zone the test runs.
    detail::DosDateTime d = detail::ToDosDateTime(c.t, DosTimeZone::kUtc);
    EXPECT_EQ(d.date, c.date);
    EXPECT_EQ(d.time, c.time);
  }
}

}  // namespace
}  // namespace support::zip
