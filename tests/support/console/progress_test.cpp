/*
 * Checks the progress text and the exact bytes drawn on a terminal, by capturing stdout while a
 * line lives and dies. The fixture tests first force the terminal flag, which the progress line
 * and WriteStdout both go by, then build the line inside the captured lambda, so that what its
 * destructor writes is captured too, and compare afterwards. The sequence \r\x1b[K goes back to
 * the first column and erases to the end of the row; it starts a frame and also serves alone as
 * the eraser.
 */
#include "support/console/progress.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base/quote.h"
#include "support/console/console.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::console::ProgressLine;
using support::console::TransferProgress;
using support::console::TransferText;

// The rate is the average over the whole elapsed time: 1536 bytes in 2 s give 768 B/s, and 5 GiB
// in 125 s is 5120 MiB / 125 = 40.96, shown as 41.0 MiB/s. No elapsed time must give a rate of 0,
// not a division by zero. Hours appear once there is one: 125 s is 2:05, 3661 s is 1:01:01.
TEST(TransferText, ShowsBytesRateAndElapsedTime) {
  struct Case {
    uint64_t bytes;
    std::chrono::steady_clock::duration elapsed;
    std::string text;
  };
  const Case cases[] = {
      {0, 0s, "backup: 0 B, 0 B/s, 0:00"},
      {999, 1s, "backup: 999 B, 999 B/s, 0:01"},
      {1536, 2s, "backup: 1.5 KiB, 768 B/s, 0:02"},
      {5ull << 30, 125s, "backup: 5.0 GiB, 41.0 MiB/s, 2:05"},
      {1ull << 40, 3661s, "backup: 1.0 TiB, 286.4 MiB/s, 1:01:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(TransferText("backup", c.bytes, c.elapsed), c.text);
}

class ProgressTest : public ::testing::Test {
 protected:
  // The forced flag outlives a test, so it is put back here; TearDown also runs after a failed
  // ASSERT, which a last line in the test body would not.
  void TearDown() override { support::console::SetTerminalForTesting(false); }
};

TEST_F(ProgressTest, WritesNothingWhenStdoutIsNotATerminal) {
  support::console::SetTerminalForTesting(false);
  support::StringWriter sink;
  std::string shown = testing_support::CaptureStdout([&] {
    TransferProgress progress("backup", sink);
    // ASSERT_TRUE leaves by a plain return, so it works in this lambda only because the lambda
    // returns nothing, and it ends the lambda, not the test.
    ASSERT_TRUE(progress.Write("abc"));
    support::console::WriteStdout("a log line\n");
  });
  EXPECT_EQ(shown, "a log line\n");
  EXPECT_EQ(sink.text(), "abc");
}

TEST_F(ProgressTest, DrawsInPlaceKeepsBelowLogLinesAndClears) {
  support::console::SetTerminalForTesting(true);
  std::string shown = testing_support::CaptureStdout([&] {
    ProgressLine line(std::chrono::hours(1));  // longer than any run of this test
    // The first update is drawn at once, whatever the interval.
    line.Update("copying 1");
    line.Update("copying 2");  // throttled: too soon after the first
    // The log line takes over the row: the frame is erased, the text written, and the frame drawn
    // again below it. The redrawn text is "copying 1", since the throttled "copying 2" never
    // reached the screen.
    support::console::WriteStdout("a log line\n");
    // kNow passes the throttle, which would otherwise hold this back for the rest of the hour.
    line.Update("copying 3", ProgressLine::Redraw::kNow);
    // After Clear there is no frame to restore, so "after" comes out bare, and the destructor adds
    // no second eraser.
    line.Clear();
    support::console::WriteStdout("after\n");
  });
  EXPECT_EQ(shown,
            "\r\x1b[Kcopying 1"
            "\r\x1b[Ka log line\ncopying 1"
            "\r\x1b[Kcopying 3"
            "\r\x1b[K"
            "after\n");
}

TEST_F(ProgressTest, TransferPassesBytesAndErasesItsLine) {
  support::console::SetTerminalForTesting(true);
  support::StringWriter sink;
  uint64_t counted = 0;
  std::string shown = testing_support::CaptureStdout([&] {
    TransferProgress progress("bugreport", sink);
    ASSERT_TRUE(progress.Write("hello "));
    ASSERT_TRUE(progress.Write("world"));
    // Read inside the lambda because the progress object is gone when it returns.
    counted = progress.bytes();
  });
  EXPECT_EQ(sink.text(), "hello world");
  EXPECT_EQ(counted, 11u);
  // Only the start and the end are fixed; the rate and the number of frames between them depend on
  // the clock.
  EXPECT_TRUE(shown.starts_with("\r\x1b[Kbugreport: ")) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
}

TEST_F(ProgressTest, SaysWhatItWaitsForUntilTheFirstByte) {
  support::console::SetTerminalForTesting(true);
  support::StringWriter sink;
  // The lambda writes no byte, so construction alone has to draw the waiting text and destruction
  // has to erase it.
  std::string shown = testing_support::CaptureStdout(
      [&] { TransferProgress progress("Backup", sink, "confirm the backup on the phone"); });
  // The first frame comes at once; a slow machine may let the clock redraw
  // it before the line is erased.
  EXPECT_THAT(shown, testing::MatchesRegex("(\r\x1b\\[KBackup: confirm the backup on the "
                                           "phone, 0:[0-9][0-9])+\r\x1b\\[K"));
  EXPECT_TRUE(shown.starts_with("\r\x1b[KBackup: confirm the backup on the phone, 0:00\r"))
      << shown;
}

// Names on the progress line come from the phone: every control shows as
// the log shows it, and nothing may break the line.
TEST_F(ProgressTest, EscapesOutsideTextAsTheLogDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // Two literals are split before "2J" because a \x escape takes in every hex digit that follows,
  // and the 2 would become part of it. The bytes C2 9B are the UTF-8 form of U+009B and show as
  // one code point, while a lone 9B shows as a byte.
  const Case cases[] = {
      {"C0 escape", "com.x\x1b[2J", "com.x\\x1b[2J"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"line feed and tab", "a\nb\tc", "a\\x0ab\\x09c"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 as a code point",
       "a\xc2\x9b"
       "2J",
       "a\\u009b2J"},
      {"C1 as a lone byte",
       "a\x9b"
       "2J",
       "a\\x9b2J"},
      {"UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  support::console::SetTerminalForTesting(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = testing_support::CaptureStdout([&] {
      ProgressLine line;
      line.Update(c.text);
    });
    EXPECT_EQ(shown, "\r\x1b[K" + c.shown + "\r\x1b[K");
    // The logger's own escaping, with line breaks escaped as well.
    std::string logged = support::EscapeControls(c.text);
    // Texts with a line feed or a tab are compared with the progress line only; the carriage
    // return stays in this comparison.
    if (c.text.find_first_of("\n\t") == std::string::npos) {
      EXPECT_EQ(logged, c.shown);
    }
  }
}

}  // namespace
