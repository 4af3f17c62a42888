// StageWriter: order and completeness, failures, and the end of its thread.
#include "support/base/stage_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace support {
namespace {

// Collects what it is given; fails every write once `fail_after` bytes are in.
class Collecting final : public Writer {
 public:
  explicit Collecting(size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  Status Write(std::string_view data) override {
    ++writes;
    if (text.size() + data.size() > fail_after_) return Fail("downstream refused");
    text.append(data);
    return {};
  }
  std::string text;
  std::atomic<int> writes = 0;

 private:
  size_t fail_after_;
};

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(StageWriterTest, EveryByteArrivesInOrderWhateverTheWriteSizes) {
  struct Case {
    std::string name;
    size_t total;
    size_t piece;
    size_t block;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, 1, 64},
      {"less than a block: no thread", 50, 7, 64},
      {"exactly one block", 64, 64, 64},
      {"small pieces over many blocks", 10000, 13, 64},
      {"pieces larger than a block", 10000, 1000, 64},
      {"one write of many blocks", 100000, 100000, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.total);
    Collecting sink;
    {
      StageWriter stage(sink, "test", c.block, 2);
      for (size_t at = 0; at < data.size(); at += c.piece) {
        ASSERT_TRUE(stage.Write(std::string_view(data).substr(at, c.piece)));
      }
      ASSERT_TRUE(stage.Flush());
      EXPECT_EQ(sink.text, data);
      // More after a flush still follows in order.
      ASSERT_TRUE(stage.Write("tail"));
      ASSERT_TRUE(stage.Flush());
    }
    EXPECT_EQ(sink.text, data + "tail");
  }
}

TEST(StageWriterTest, ADownstreamFailureIsReturnedAndNothingMoreIsWritten) {
  struct Case {
    std::string name;
    size_t fail_after;
  };
  for (const Case& c : std::vector<Case>{{"at the first block", 0}, {"part way", 5000}}) {
    SCOPED_TRACE(c.name);
    Collecting sink(c.fail_after);
    StageWriter stage(sink, "test", 256, 2);
    const std::string data = Pattern(100000);
    Status last;
    for (size_t at = 0; at < data.size() && last; at += 100) {
      last = stage.Write(std::string_view(data).substr(at, 100));
    }
    Status flushed = stage.Flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), "downstream refused");
    ASSERT_TRUE(stage.failure());
    const int writes = sink.writes;
    EXPECT_FALSE(stage.Write(data));
    EXPECT_FALSE(stage.Flush());
    EXPECT_EQ(sink.writes, writes);
    EXPECT_LE(sink.text.size(), c.fail_after);
  }
}

TEST(StageWriterTest, EndingTheWriterEndsItsThreadAfterTheQueuedBlocks) {
  const size_t before = Threads();
  Collecting sink;
  {
    StageWriter stage(sink, "test", 64, 4);
    ASSERT_TRUE(stage.Write(Pattern(64 * 3 + 10)));
    EXPECT_GT(Threads(), before);
  }
  // The queued blocks reached downstream; the part of a block did not.
  EXPECT_EQ(sink.text, Pattern(64 * 3));
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace support
