// The chunked parallel deflate yields one raw deflate stream equal to the input.
#include "support/zip/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/archive_tools.h"

namespace support::zip {
namespace {

using namespace testing_archive;

// Negative window bits select raw deflate with no zlib header or trailer, here with a 32 KiB
// window. The loop runs while inflate makes progress. Input that stops early ends it with an error
// code instead of Z_STREAM_END, and leftover input shows that more than one stream was written.
std::string Inflate(const std::string& raw) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char buffer[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  int ret;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (ret == Z_OK);
  EXPECT_EQ(ret, Z_STREAM_END) << "stream did not end properly";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&z);
  return out;
}

TEST(ParallelDeflateTest, JoinedChunksInflateToTheInputWithItsCrc) {
  constexpr size_t kChunk = 64 * 1024;
  WorkerPool pool(4);
  struct Case {
    const char* name;
    size_t size;
    const char* kind;
    WorkerPool* pool;
  };
  // The sizes sit on both sides of the chunk boundary, where an empty or one-byte last chunk could
  // go wrong. The null pool covers compression without workers.
  const Case cases[] = {
      {"empty", 0, "text", &pool},
      {"one byte", 1, "text", &pool},
      {"below a chunk", kChunk - 1, "text", &pool},
      {"exactly a chunk", kChunk, "random", &pool},
      {"a chunk and a byte", kChunk + 1, "text", &pool},
      {"many chunks, text", 37 * kChunk + 17, "text", &pool},
      {"many chunks, random", 9 * kChunk, "random", &pool},
      {"many chunks, caller's thread", 5 * kChunk + 3, "text", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = MakeData(c.size, c.kind, c.size);
    std::string raw;
    ParallelDeflater d(
        5, kChunk, [&] { return c.pool; },
        [&](std::string_view out) {
          raw.append(out);
          return Status();
        });
    // Pieces grow as 1000, 2001, 4003 and so on, so writes do not line up with chunks. Empty input
    // skips the loop, and Finish alone must then produce a valid stream.
    for (size_t pos = 0, step = 1000; pos < input.size(); pos += step, step = step * 2 + 1) {
      ASSERT_TRUE(d.Write(std::string_view(input).substr(pos, step)));
    }
    ASSERT_TRUE(d.Finish());
    EXPECT_EQ(d.uncompressed_bytes(), input.size());
    EXPECT_EQ(d.compressed_bytes(), raw.size());
    EXPECT_EQ(d.crc32(), crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
    // Compared as a bool so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(Inflate(raw) == input);
  }
}

TEST(ParallelDeflateTest, DictionaryKeepsTheRatioOfOneStream) {
  // Text that repeats with a period longer than the chunk: without priming,
  // each chunk would start from nothing.
  constexpr size_t kChunk = 16 * 1024;
  std::string period = MakeData(20 * 1024, "random", 7);
  std::string input;
  while (input.size() < 40 * kChunk) input += period.substr(0, 4000) + "\n";
  WorkerPool pool(3);
  std::string raw;
  ParallelDeflater d(
      5, kChunk, [&] { return &pool; },
      [&](std::string_view out) {
        raw.append(out);
        return Status();
      });
  ASSERT_TRUE(d.Write(input));
  ASSERT_TRUE(d.Finish());
  // The input is 164 lines of 4001 bytes, 656164 in all, so the output must stay below 32808
  // bytes. Spelling the line out afresh in each chunk would cost about 4000 bytes a time, or some
  // 160000 over 40 chunks.
  EXPECT_LT(raw.size(), input.size() / 20) << "matches do not reach across chunks";
  EXPECT_TRUE(Inflate(raw) == input);
}

TEST(ParallelDeflateTest, EmitFailureIsReturnedAndRepeated) {
  WorkerPool pool(2);
  int calls = 0;
  ParallelDeflater d(
      5, 4096, [&] { return &pool; },
      [&](std::string_view) {
        ++calls;
        return Status(std::unexpected(Error("sink full")));
      });
  Status s;
  std::string data = MakeData(100 * 4096, "random");
  // The loop stops at the first failed status, whichever write reports it, because a chunk's
  // output may be emitted later than the write that filled it.
  for (size_t pos = 0; s && pos < data.size(); pos += 4096) {
    s = d.Write(std::string_view(data).substr(pos, 4096));
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sink full");
  auto again = d.Finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sink full");
  // One call in total: after the sink has failed, neither later writes nor Finish may hand it more
  // data.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace support::zip
