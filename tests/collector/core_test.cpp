// Unit tables for the collector's building blocks: mode text, JSON strings,
// stat parsing, context cleaning, path cleaning and content types.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd/ps.h"
#include "lib/content_type.h"
#include "lib/file_object.h"
#include "lib/json_writer.h"
#include "lib/mode.h"
#include "lib/walk.h"

namespace collector {
namespace {

using namespace std::string_literals;

// Checks the collector's small text functions one by one, mostly with tables of an input and the
// exact result expected. The functions are called directly, with no child process and no files, so
// a failure here points at one rule rather than at a whole command. Many inputs hold zero bytes
// and carry the s suffix, because a plain literal turned into a string would end at the first of
// them.
TEST(ModeText, Table) {
  // The setuid, setgid and sticky bits show as u, g and t in front, in place of the dash, and
  // leave the x letters alone. Both set-id bits together make the text one character longer: 06755
  // gives "ugrwxr-xr-x". A character device has the two letters "Dc", a block device just "D".
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02755, "grwxr-xr-x"}, {S_IFREG | 06755, "ugrwxr-xr-x"},
      {S_IFREG | 01644, "trw-r--r--"}, {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},  {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"},  {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFREG | 0, "----------"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModeText(c.mode), c.want) << std::oct << c.mode;
  }
}

TEST(JsonString, Table) {
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD, written EF BF BD. The four
  // bytes F4 90 80 80 lie above the last code point and so give four of them. The characters <, >
  // and & pass through unescaped.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f"s, R"("\u0001\u001f")"},
      {"nul\0x"s, R"("nul\u0000x")"},
      {"<&>", R"("<&>")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut sequence: one per byte
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, CompactNesting) {
  JsonWriter json;
  json.BeginArray();
  json.BeginObject();
  json.Key("a");
  json.Int(-5);
  json.Key("b");
  json.BeginArray();
  json.String("x");
  // The largest 64-bit value must come out digit for digit; passing through a signed number or a
  // double would change it.
  json.Uint(18446744073709551615u);
  json.EndArray();
  json.Key("c");
  json.Null();
  json.EndObject();
  // A second, empty object checks the comma between array elements and that no comma is left over
  // from the first object.
  json.BeginObject();
  json.EndObject();
  json.EndArray();
  EXPECT_EQ(json.text(), R"([{"a":-5,"b":["x",18446744073709551615],"c":null},{}])");
}

TEST(ParseStat, Table) {
  struct Case {
    const char* name;
    std::string line;
    // The name runs from the first "(" to the last ")" and keeps both, since a process name may
    // itself hold spaces and parentheses, as in "(Web Content) (x)".
    std::string filename, state;
    // The priority is the kernel's number plus 100, held within 32 bits: 20 gives 120, -2 gives
    // 98, -100 gives 0, and -101 stays at 0. The other numbers clamp too: a parent of 99999999999
    // becomes 4294967295 and a group of -4 becomes 0.
    uint32_t ppid, pgroup, psid, priority;
    uint64_t user, kernel;
  } cases[] = {
      {"plain", "1 (init) S 0 1 1 0 -1 4194560 100 200 3 4 250 125 0 0 20 0 1 0 5 100 200\n",
       "(init)", "S", 0, 1, 1, 120, 250, 125},
      {"spaces and parentheses",
       "4242 (Web Content) (x) R 7 8 9 0 -1 0 0 0 0 0 1000 2000 0 0 -2 0 1 0\n",
       "(Web Content) (x)", "R", 7, 8, 9, 98, 1000, 2000},
      {"real-time priority", "5 (rt) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 -100 0\n", "(rt)", "S", 2, 0, 0,
       0, 0, 0},
      {"deadline priority clamps", "6 (dl) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 -101 0\n", "(dl)", "S", 2,
       0, 0, 0, 0, 0},
      {"huge numbers clamp", "7 (big) S 99999999999 -4 3 0 0 0 0 0 0 0 1 1 0 0 4294967295\n",
       "(big)", "S", 4294967295u, 0, 3, 4294967295u, 1, 1},
      {"cut after the state", "8 (short) Z", "(short)", "Z", 0, 0, 0, 0, 0, 0},
      {"empty name", "9 () S 1 1 1", "()", "S", 1, 1, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<StatFields> f = ParseStat(c.line);
    // A line cut short still parses as long as the name and state are there; the numbers it lacks
    // read as 0.
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->filename, c.filename);
    EXPECT_EQ(f->state, c.state);
    EXPECT_EQ(f->ppid, c.ppid);
    EXPECT_EQ(f->pgroup, c.pgroup);
    EXPECT_EQ(f->psid, c.psid);
    EXPECT_EQ(f->priority, c.priority);
    EXPECT_EQ(f->user_ticks, c.user);
    EXPECT_EQ(f->kernel_ticks, c.kernel);
  }
  // Without an opening parenthesis before a closing one there is no name to anchor the fields, so
  // no value comes back.
  EXPECT_FALSE(ParseStat("12 noparen S 1").has_value());
  EXPECT_FALSE(ParseStat("12 )(").has_value());
  EXPECT_FALSE(ParseStat("").has_value());
}

TEST(StatusUid, Table) {
  struct Case {
    const char* name;
    std::string status;
    // The first number after the key counts, which is the real user id: 2000 in the first case,
    // although the ids after it are 0. A number that is negative, has letters in it or exceeds 32
    // bits gives no value; 4294967296 is one too many.
    std::optional<uint32_t> want;
  } cases[] = {
      {"real id first", "Name:\tsh\nUid:\t2000\t0\t0\t0\nGid:\t2000\n", 2000},
      {"app id", "Pid:\t1834\nUid:\t10123\t10123\t10123\t10123\n", 10123},
      {"first line", "Uid:\t0\t0\t0\t0\n", 0},
      {"largest", "Uid:\t4294967295\n", 4294967295u},
      {"last line without line feed", "Name:\tx\nUid: 7", 7},
      {"too large", "Uid:\t4294967296\t0\n", std::nullopt},
      {"negative", "Uid:\t-1\t0\n", std::nullopt},
      {"not a number", "Uid:\t12ab\t0\n", std::nullopt},
      {"empty value", "Uid:\n", std::nullopt},
      {"no Uid line", "Name:\tx\nGid:\t5\n", std::nullopt},
      {"only a longer key", "XUid:\t5\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusUid(c.status), c.want);
  }
}

TEST(CleanContext, Table) {
  EXPECT_EQ(CleanContext("u:r:init:s0\n"s), "u:r:init:s0");
  // Zero bytes and line feeds are stripped from both ends.
  EXPECT_EQ(CleanContext("\0\nu:r:x:s0\0\0"s), "u:r:x:s0");
  // Inside the text a zero byte turns into a space, while a line feed stays.
  EXPECT_EQ(CleanContext("a\0b\nc\0"s), "a b\nc");
  EXPECT_EQ(CleanContext(""), "");
}

TEST(SplitNulList, Table) {
  // Items are trimmed, so " echo hi " loses its outer spaces but keeps the inner one.
  EXPECT_EQ(SplitNulList("/bin/sh\0-c\0 echo hi \0"s),
            (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
  EXPECT_EQ(SplitNulList("A=1\0\0  \0B=2"s), (std::vector<std::string>{"A=1", "B=2"}));
  // When no item is left the result is no value at all, which callers can tell from a list.
  EXPECT_FALSE(SplitNulList("").has_value());
  EXPECT_FALSE(SplitNulList("\0\0 \t\0"s).has_value());
}

TEST(CleanPath, Table) {
  // A ".." at the root has nowhere to go and vanishes, while one that leads a relative path is
  // kept. When nothing remains, the result is "." and not an empty path.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},         {"/sdcard/", "/sdcard"}, {"//a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},       {"/..", "/"},
      {".", "."},         {"a/..", "."},           {"../x", "../x"},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(SkipsDigests, Table) {
  EXPECT_TRUE(SkipsDigests("/proc/1/maps"));
  EXPECT_TRUE(SkipsDigests("/sys/kernel/x"));
  EXPECT_TRUE(SkipsDigests("/system/bin/sh"));
  // The folder name must match whole and at the start of the path, so neither a longer name nor a
  // nested "system" folder counts.
  EXPECT_FALSE(SkipsDigests("/systemx/a"));
  EXPECT_FALSE(SkipsDigests("/data/system/a"));
  EXPECT_FALSE(SkipsDigests("/proc"));
}

TEST(ContentType, Table) {
  // Some signatures lie deep in the data, and the padding puts them there. A ZIP local header is
  // 30 bytes, so 4 signature bytes and 26 zeros bring the first entry name to offset 30, which
  // tells an APK or EPUB from a plain ZIP. The tar mark sits at 257, and "OpusHead" follows 28
  // bytes of Ogg page header. MP4 and HEIC share "ftyp" and differ in the brand after it.
  struct Case {
    const char* name;
    std::string head;
    const char* want;
  } cases[] = {
      {"empty", "", ""},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0", "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"wav", "RIFF\x10\0\0\0WAVEfmt "s, "audio/x-wav"},
      {"mp4",
       "\0\0\0\x18"
       "ftypisom\0\0\x02\0isomiso2"s,
       "video/mp4"},
      {"heic",
       "\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"s,
       "image/heic"},
      {"mp3 tag", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"ogg opus", "OggS\0\x02"s + std::string(22, '\0') + "OpusHead", "audio/opus"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"zip", "PK\x03\x04\x14\0\0\0\x08\0"s, "application/zip"},
      {"apk", "PK\x03\x04" + std::string(26, '\0') + "AndroidManifest.xml",
       "application/vnd.android.package-archive"},
      {"epub", "PK\x03\x04" + std::string(26, '\0') + "mimetypeapplication/epub+zip",
       "application/epub+zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/gzip"},
      {"tar", std::string(257, 'a') + "ustar\0"s, "application/x-tar"},
      {"sqlite", "SQLite format 3\0\x10\0"s, "application/vnd.sqlite3"},
      {"elf",
       "\x7F"
       "ELF\x02\x01\x01",
       "application/x-executable"},
      {"dex", "dex\n035\0"s, "application/vnd.android.dex"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"ttf", "\0\x01\0\0\0\x10"s, "font/ttf"},
      {"html", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html tag case", "<hTmL>", "text/html; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"text", "hello world\n", "text/plain; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"binary", "\x01\x02\x03\x04", "application/octet-stream"},
      {"text with nul", "abc\0def"s, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.head), c.want) << c.name;
  }
  // Only the first 512 bytes are sniffed: a binary byte later is not seen.
  EXPECT_EQ(SniffType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

TEST(WorkerCount, AtLeastOne) {
  // Just the lower bound is tested, so the result may differ between machines.
  EXPECT_GE(WorkerCount(), 1u);
}

}  // namespace
}  // namespace collector
