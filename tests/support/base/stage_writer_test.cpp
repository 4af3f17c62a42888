// StageWriter: order and completeness, failures, and the end of its thread.
#include "support/base/stage_writer.h"

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace support {
namespace {

// Collects what it is given; fails every write once `fail_after` bytes are in.
class Collecting final : public Writer {
 public:
  explicit Collecting(size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  Status Write(std::string_view data) override {
    ++writes;
    // A write that would pass the limit is refused whole, so text never grows beyond fail_after_.
    // The attempt has already been counted, which lets a test notice writes made after a failure.
    if (text.size() + data.size() > fail_after_) return Fail("downstream refused");
    text.append(data);
    return {};
  }
  std::string text;
  // Atomic because the stage's thread may increment it while the test reads it. The text has no
  // such protection, so tests read it after a Flush or after the stage has ended.
  std::atomic<int> writes = 0;

 private:
  size_t fail_after_;
};

// The i / 7 term keeps the bytes from repeating every 256: index 0 gives 0, but index 256 gives
// 36. Blocks that were swapped or lost therefore show up in a comparison. A shorter pattern is
// also a prefix of a longer one.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

#ifdef _WIN32
size_t Threads() {
  size_t n = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  // The snapshot holds the threads of the whole system, whatever process id is passed, so they are
  // filtered by owner here. Thread32First fails unless dwSize is set beforehand.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snapshot);
  return n;
}
#else
size_t Threads() {
  size_t n = 0;
  // Linux lists one entry per thread of the process in this folder.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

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
      // Flush has to push out a part-filled block and wait for it: with 50 bytes and 64-byte
      // blocks, no block ever fills by itself.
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
  // With blocks of 256 bytes, a limit of 5000 admits 19 of them (4864 bytes) and refuses the
  // twentieth, which would reach 5120.
  for (const Case& c : std::vector<Case>{{"at the first block", 0}, {"part way", 5000}}) {
    SCOPED_TRACE(c.name);
    Collecting sink(c.fail_after);
    StageWriter stage(sink, "test", 256, 2);
    const std::string data = Pattern(100000);
    Status last;
    // The refusal happens downstream of the queue, so a later Write may be the one that returns
    // it. The loop stops there, and Flush must report the same failure.
    for (size_t at = 0; at < data.size() && last; at += 100) {
      last = stage.Write(std::string_view(data).substr(at, 100));
    }
    Status flushed = stage.Flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), "downstream refused");
    ASSERT_TRUE(stage.failure());
    // The count is taken once the failure is known; the Write and Flush that follow must fail
    // without reaching the sink.
    const int writes = sink.writes;
    EXPECT_FALSE(stage.Write(data));
    EXPECT_FALSE(stage.Flush());
    EXPECT_EQ(sink.writes, writes);
    EXPECT_LE(sink.text.size(), c.fail_after);
  }
}

// A slow consumer: each write takes a moment, and the producer's lead over it
// is measured as it goes.
class Slow final : public Writer {
 public:
  explicit Slow(const std::atomic<size_t>& produced) : produced_(produced) {}
  Status Write(std::string_view data) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    taken += data.size();
    // The producer counts bytes before handing them over, so produced_ is never below taken and
    // the unsigned subtraction cannot wrap.
    max_lead = std::max(max_lead, produced_.load() - taken);
    return {};
  }
  size_t taken = 0;
  size_t max_lead = 0;

 private:
  const std::atomic<size_t>& produced_;
};

TEST(StageWriterTest, AProducerStaysWithinTheQueueOfASlowConsumerWhateverItsDepth) {
  constexpr size_t kBlock = 64;
  for (size_t depth : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(depth);
    std::atomic<size_t> produced = 0;
    Slow sink(produced);
    StageWriter stage(sink, "test", kBlock, depth);
    // 6400 bytes are well above the largest permitted lead, (8 + 2) * 64 = 640, so a queue without
    // a limit would be noticed.
    const std::string data = Pattern(kBlock * 100);
    for (size_t at = 0; at < data.size(); at += 16) {
      // Counted before the write: a write may fill a block and queue it.
      produced += 16;
      ASSERT_TRUE(stage.Write(std::string_view(data).substr(at, 16)));
    }
    // taken and max_lead are plain fields changed during the sink's writes, so they may be read
    // only after Flush has waited for those writes.
    ASSERT_TRUE(stage.Flush());
    EXPECT_EQ(sink.taken, data.size());
    // The blocks queued, the one being written and the one being filled.
    EXPECT_LE(sink.max_lead, (depth + 2) * kBlock);
  }
}

TEST(StageWriterTest, EndingTheWriterEndsItsThreadAfterTheQueuedBlocks) {
  const size_t before = Threads();
  Collecting sink;
  {
    StageWriter stage(sink, "test", 64, 4);
    // 202 bytes make three full blocks and 10 bytes over. Flush is left out on purpose: it would
    // send the remainder too, and the destructor's own handling would go untested.
    ASSERT_TRUE(stage.Write(Pattern(64 * 3 + 10)));
    EXPECT_GT(Threads(), before);
  }
  // The queued blocks reached downstream; the part of a block did not.
  EXPECT_EQ(sink.text, Pattern(64 * 3));
  // The count is back at once only if the destructor waits for the thread to finish.
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace support
