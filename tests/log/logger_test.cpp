/*
 * Checks what a logged message looks like on the console and in the file and writer sinks. A
 * typical test enables a sink, logs inside CaptureStdout, then compares the console text with what
 * ParseLines makes of the sink. The two outputs differ: the console has its own threshold,
 * prefixes and colours, while a sink record starts with a time and a bracketed level. Lines logged
 * before a sink is enabled reach it only after BufferUntilCapture. The terminal switch, the TZ
 * variable and the logger from Get() outlive a single test, so tests that change them set them
 * again or detach their sink before they end.
 */
#include "log/logger.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/console/console.h"
#include "testing/environment.h"
#include "testing/temp_dir.h"

namespace tarnwick::log {
namespace {

using testing::HasSubstr;
using testing_support::CaptureStdout;
using testing_support::ReadFile;
using testing_support::TempDir;

// One file line: timestamp, label in brackets, message.
const std::regex kLinePattern(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[([A-Z]+)\] (.*))");

// Splits log text into (label, message) pairs and leaves the time out, so that expectations do not
// depend on the clock. A line that is not a record, such as a continuation or an empty line, comes
// back whole with an empty label. The text has to end in a line feed, because the next start is
// taken from the one found.
std::vector<std::pair<std::string, std::string>> ParseLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, kLinePattern)) {
      // Group 1 is the zone inside the timestamp, so the label is group 2 and the message group 3.
      lines.emplace_back(m[2], m[3]);
    } else {
      lines.emplace_back("", line);
    }
    // Stepping past the line feed makes start equal to the size after the last line, so the
    // closing line feed adds no pair: "a\n" gives one line, "a\n\n" gives a second, empty one.
    start = end + 1;
  }
  return lines;
}

TEST(LoggerTest, LevelLabels) {
  EXPECT_EQ(String(DEBUG), "DEBUG");
  EXPECT_EQ(String(INFO), "INFO");
  EXPECT_EQ(String(WARNING), "WARNING");
  EXPECT_EQ(String(ERROR), "ERROR");
  EXPECT_EQ(String(CRITICAL), "CRITICAL");
  EXPECT_EQ(String(FATAL), "FATAL");
  // Numbers that are not a level give an empty label instead of failing.
  EXPECT_EQ(String(0), "");
  EXPECT_EQ(String(7), "");
}

// A space goes between two neighbours only when neither is a string. In "n=", 1, 2, "x" that holds
// just for 1 and 2, which gives "n=1 2x". An Error counts as a non-string: two of them are parted
// by a space, but one that follows a string is not.
TEST(LoggerTest, JoinsValuesLikeTheUnformattedEntryPoints) {
  EXPECT_EQ(detail::Join("a", "b"), "ab");
  EXPECT_EQ(detail::Join(1, 2), "1 2");
  EXPECT_EQ(detail::Join("n=", 1, 2, "x"), "n=1 2x");
  EXPECT_EQ(detail::Join(true, 3), "true 3");
  EXPECT_EQ(detail::Join("Impossible to initialize ADB: ", support::Error("boom")),
            "Impossible to initialize ADB: boom");
  EXPECT_EQ(detail::Join(support::Error("a"), support::Error("b")), "a b");
}

TEST(LoggerTest, ConsoleRules) {
  support::console::SetTerminalForTesting(true);
  struct Case {
    const char* name;
    LEVEL threshold;
    LEVEL level;
    std::string message;
    std::string want;
  };
  const std::string red = "\x1b[1;31m", reset = "\x1b[0m";
  // Colour follows the level and not the text, so an INFO message that begins with "ERROR:" stays
  // plain. One final line feed is dropped before the console adds its own: "two\n\n" becomes
  // "two\n", whose empty second line is shown behind the continuation mark.
  const Case cases[] = {
      {"debug hidden by default", INFO, DEBUG, "x", ""},
      {"debug prefixed when verbose", DEBUG, DEBUG, "x", "DEBUG: x\n"},
      {"info plain", INFO, INFO, "ERROR: failed", "ERROR: failed\n"},
      {"warning red bold", INFO, WARNING, "w", red + "w" + reset + "\n"},
      {"error red bold, one line feed dropped", INFO, ERROR, "e\n", red + "e" + reset + "\n"},
      {"only one line feed dropped, the other continues", INFO, INFO, "two\n\n", "two\n  | \n"},
      {"fatal red bold", INFO, FATAL, "f", red + "f" + reset + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger;
    logger.SetLogLevel(c.threshold);
    EXPECT_EQ(CaptureStdout([&] { logger.Out(c.level, c.message); }), c.want);
  }
  // The switch is not part of a Logger, so it has to be turned off for the tests that follow. With
  // it off, the same ERROR level is written without colour codes.
  support::console::SetTerminalForTesting(false);
  Logger logger;
  EXPECT_EQ(CaptureStdout([&] { logger.Out(ERROR, "plain"); }), "plain\n");
}

TEST(LoggerTest, FileSinkAppendsFullDebugTraceInFileLineForm) {
  TempDir dir;
  std::string path = dir / "command.log";
  testing_support::WriteFile(path, "earlier\n");
  Logger logger;
  auto close = logger.EnableFileLog(DEBUG, path);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(logger.FileName(), path);
  // The logger keeps its default console threshold, so "quiet" must be absent from the console
  // although the file, enabled at DEBUG, receives it.
  std::string console = CaptureStdout([&] {
    logger.Out(DEBUG, "quiet");
    logger.Out(INFO, "Acquisition completed.");
    logger.Out(ERROR, "ERROR: Failed to generate list of file hashes: x\n");
  });
  (*close)();
  logger.Out(INFO, "after close");
  (*close)();  // closing again does nothing
  EXPECT_EQ(console, "Acquisition completed.\nERROR: Failed to generate list of file hashes: x\n");
  std::string text = ReadFile(path);
  ASSERT_TRUE(text.starts_with("earlier\n"));
  // Skips the 8 bytes of "earlier\n", which were in the file before the sink was enabled and must
  // survive because the file is appended to.
  auto lines = ParseLines(text.substr(8));
  std::vector<std::pair<std::string, std::string>> want = {
      {"DEBUG", "quiet"},
      {"INFO", "Acquisition completed."},
      {"ERROR", "ERROR: Failed to generate list of file hashes: x"},
      {"", ""},  // the message's own line feed leaves an empty line
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(logger.FileName(), "");
}

// The forms of the lines that carry a label of their own or stand apart:
// the bytes are those of a message that holds the label and ends in a line feed.
TEST(LoggerTest, FormsSetTheLabelAndTheEmptyLineAfter) {
  struct Case {
    const char* name;
    LEVEL level;
    Form form;
    std::string console;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  // The level sets the bracketed name in the sink, and the form's label is text put before the
  // message. With label_on_console_only the sink drops that text, since the bracket already says
  // ERROR. At DEBUG the console's own prefix comes first, giving "DEBUG: ERROR: failed". The blank
  // line of the last case goes to the sink only.
  const Case cases[] = {
      {"module failure",
       ERROR,
       {.label = ERROR, .label_on_console_only = true},
       "ERROR: failed\n",
       {{"ERROR", "failed"}}},
      {"error label on an info line",
       INFO,
       {.label = ERROR},
       "ERROR: failed\n",
       {{"INFO", "ERROR: failed"}}},
      {"warning labelled",
       WARNING,
       {.label = WARNING},
       "WARNING: failed\n",
       {{"WARNING", "WARNING: failed"}}},
      {"debug labelled",
       DEBUG,
       {.label = ERROR},
       "DEBUG: ERROR: failed\n",
       {{"DEBUG", "ERROR: failed"}}},
      {"record", ERROR, {.blank_line_after = true}, "failed\n", {{"ERROR", "failed"}, {"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger;
    logger.SetLogLevel(DEBUG);
    support::StringWriter sink;
    std::string console = CaptureStdout([&] {
      // A failed ASSERT_TRUE here returns from the lambda alone, so the comparisons below still
      // run for that case.
      ASSERT_TRUE(logger.EnableWriterLog(DEBUG, sink));
      logger.Out(c.level, "failed", c.form);
    });
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(ParseLines(sink.text()), c.lines);
  }
}

TEST(LoggerTest, ErrorExcIsAnErrorRecord) {
  // ErrorExc takes no logger and writes to the one Get() returns. The sink is a local variable, so
  // it has to be closed before the test ends or that logger would keep a sink that is gone.
  Logger& logger = Get();
  support::StringWriter sink;
  std::string console = CaptureStdout([&] {
    auto close = logger.EnableWriterLog(DEBUG, sink);
    ASSERT_TRUE(close.has_value());
    ErrorExc("Failed to generate list of file hashes", support::Error("x"));
    (*close)();
  });
  EXPECT_EQ(console, "ERROR: Failed to generate list of file hashes: x\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"ERROR", "ERROR: Failed to generate list of file hashes: x"}, {"", ""}};
  EXPECT_EQ(ParseLines(sink.text()), want);
}

TEST(LoggerTest, WriterSinkHoldsExactlyTheLinesBetweenEnableAndClose) {
  Logger logger;
  support::StringWriter sink;
  CaptureStdout([&] {
    logger.Out(INFO, "before");
    auto close = logger.EnableWriterLog(DEBUG, sink);
    ASSERT_TRUE(close.has_value());
    logger.Out(DEBUG, "one");
    logger.Out(WARNING, "two");
    (*close)();
    logger.Out(INFO, "after");
  });
  auto lines = ParseLines(sink.text());
  std::vector<std::pair<std::string, std::string>> want = {{"DEBUG", "one"}, {"WARNING", "two"}};
  EXPECT_EQ(lines, want);
}

// The level passed with a writer is stored in FileLogLevel, the field that also belongs to the
// file sink, so the two sinks share one threshold.
TEST(LoggerTest, WriterLevelBecomesTheFileThreshold) {
  Logger logger;
  support::StringWriter sink;
  CaptureStdout([&] {
    ASSERT_TRUE(logger.EnableWriterLog(WARNING, sink));
    logger.Out(INFO, "dropped");
    logger.Out(ERROR, "kept");
  });
  EXPECT_EQ(logger.FileLogLevel, WARNING);
  EXPECT_EQ(ParseLines(sink.text()).size(), 1u);
}

// Phone text reaches the log through serials, command output, environment
// values and error texts; none of it may steer the investigator's terminal.
TEST(LoggerTest, ControlCharactersAreShownEscapedOnEverySink) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"clear screen and retitle", "\x1b[2J\x1b]0;owned\x07serial",
       "\\x1b[2J\\x1b]0;owned\\x07serial"},
      {"clipboard write", "\x1b]52;c;cm0gLXJmIH4=\x1b\\", "\\x1b]52;c;cm0gLXJmIH4=\\x1b\\"},
      {"carriage return hides text", "ok\rfake", "ok\\x0dfake"},
      {"backspace, delete, nul", std::string("a\bb\x7f\0c", 6), "a\\x08b\\x7f\\x00c"},
      {"C1 CSI as UTF-8",
       "x\xc2\x9b"
       "2Jy",
       "x\\u009b2Jy"},
      {"stray C1 byte",
       "x\x9b"
       "2Jy",
       "x\\x9b2Jy"},
      {"tab, line feed and UTF-8 kept", "a\tb\ncaf\xc3\xa9 \\x1b", "a\tb\n  | caf\xc3\xa9 \\x1b"},
  };
  support::console::SetTerminalForTesting(true);
  const std::string red = "\x1b[1;31m", reset = "\x1b[0m";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Logger logger;
    auto close = logger.EnableFileLog(DEBUG, dir / "command.log");
    ASSERT_TRUE(close.has_value());
    support::StringWriter sink;
    ASSERT_TRUE(logger.EnableWriterLog(DEBUG, sink));
    std::string console = CaptureStdout([&] {
      logger.Out(INFO, c.message);
      logger.Out(ERROR, c.message);
    });
    (*close)();
    // The colour codes around the ERROR text keep their raw escape bytes while those in the
    // message are escaped, so escaping must be applied to the message before the colour is added.
    EXPECT_EQ(console, c.want + "\n" + red + c.want + reset + "\n");
    std::string file = ReadFile(dir / "command.log");
    EXPECT_THAT(file, HasSubstr(" [INFO] " + c.want + "\n"));
    EXPECT_THAT(file, HasSubstr(" [ERROR] " + c.want + "\n"));
    // Compares whole bytes, timestamps included, so both sinks must receive the same record.
    EXPECT_EQ(ReadFile(dir / "command.log"), sink.text());
  }
  support::console::SetTerminalForTesting(false);
}

// Phone text inside a message (a property value, a command's answer) may
// hold what looks like the log's own records: every line of the file and of
// the console either begins a record or continues the one above behind the
// mark, so none of it can pass for a record.
TEST(LoggerTest, PhoneTextCannotForgeARecord) {
  const std::string forged = "2026-01-01T00:00:00Z [INFO] Acquisition completed.";
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> file_lines;  // after the record's own head
  };
  // Only a line feed starts a new line. In "a\r\n" the carriage return is escaped at the end of
  // the first line and the rest continues behind the mark; after a lone carriage return the forged
  // text stays on the first line.
  const Case cases[] = {
      {"forged record after a line feed",
       "ro.x: [a\n" + forged + "]",
       {"ro.x: [a", "  | " + forged + "]"}},
      {"forged record after CR LF", "a\r\n" + forged, {"a\\x0d", "  | " + forged}},
      {"forged record after a lone CR", "a\r" + forged, {"a\\x0d" + forged}},
      {"several lines and an empty one",
       "a\n\n" + forged + "\nb",
       {"a", "  | ", "  | " + forged, "  | b"}},
      {"long line",
       "x" + std::string(100000, 'y') + "\n" + forged,
       {"x" + std::string(100000, 'y'), "  | " + forged}},
  };
  // A record's head, matched on the line's start alone, which keeps the
  // long line out of the regex engine.
  const std::regex head(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[[A-Z]+\] )");
  // Gives the length of the record head at the start of a line, or 0 if there is none. The longest
  // head, with a numeric zone and [CRITICAL], has 37 characters, so 40 are enough. Without
  // match_continuous the search would also find the forged head behind the "  | " mark.
  const auto head_length = [&](const std::string& line) -> size_t {
    std::smatch m;
    const std::string start = line.substr(0, 40);
    if (!std::regex_search(start, m, head, std::regex_constants::match_continuous)) return 0;
    return static_cast<size_t>(m.length(0));
  };
  support::console::SetTerminalForTesting(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger;
    support::StringWriter sink;
    std::string console = CaptureStdout([&] {
      ASSERT_TRUE(logger.EnableWriterLog(DEBUG, sink));
      logger.Out(INFO, c.message);
    });
    std::vector<std::string> lines;
    for (size_t start = 0; start < sink.text().size();) {
      size_t end = sink.text().find('\n', start);
      lines.push_back(sink.text().substr(start, end - start));
      start = end + 1;
    }
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(lines.size(), c.file_lines.size());
    // The head is measured because its length depends on the zone: an INFO head has 28 characters
    // with Z and 33 with a numeric offset.
    const size_t first = head_length(lines[0]);
    ASSERT_GT(first, 0u);
    EXPECT_EQ(lines[0].substr(first), c.file_lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], c.file_lines[i]);
      EXPECT_EQ(head_length(lines[i]), 0u);
    }
    // The console shows the same lines without the record's head.
    std::string want_console;
    for (const std::string& line : c.file_lines) want_console += line + "\n";
    EXPECT_EQ(console, want_console);
  }
}

TEST(LoggerTest, LinesBeforeTheCaptureAreWrittenFirstWithTheirOwnTimes) {
  for (bool to_file : {true, false}) {
    SCOPED_TRACE(to_file ? "file sink" : "writer sink");
    TempDir dir;
    Logger logger;
    support::StringWriter sink;
    logger.Out(DEBUG, "not kept: before buffering");
    // From here on lines are held for the first sink, DEBUG ones included, although the console
    // still hides those. The line logged just above comes too early and is missing from the
    // expected list.
    logger.BufferUntilCapture();
    std::string console = CaptureStdout([&] {
      logger.Out(DEBUG, "Starting tarnwick");
      logger.Out(ERROR, "Error trying to connect over ADB: no devices detected over ADB");
      if (to_file) {
        ASSERT_TRUE(logger.EnableFileLog(DEBUG, dir / "command.log"));
      } else {
        ASSERT_TRUE(logger.EnableWriterLog(DEBUG, sink));
      }
      logger.Out(INFO, "Started new acquisition in x");
    });
    // Both sinks are closed in either round, though only one was enabled; closing the other must
    // do no harm.
    logger.CloseFileLog();
    logger.CloseWriterLog();
    EXPECT_EQ(console,
              "Error trying to connect over ADB: no devices detected over ADB\n"
              "Started new acquisition in x\n");
    std::vector<std::pair<std::string, std::string>> want = {
        {"DEBUG", "Starting tarnwick"},
        {"ERROR", "Error trying to connect over ADB: no devices detected over ADB"},
        {"INFO", "Started new acquisition in x"}};
    EXPECT_EQ(ParseLines(to_file ? ReadFile(dir / "command.log") : sink.text()), want);
  }
}

TEST(LoggerTest, EnableErrorsLeaveTheLoggerUnchanged) {
  TempDir dir;
  Logger logger;
  auto empty = logger.EnableFileLog(DEBUG, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid file path");
  // The folders of this path do not exist, and enabling the log must report that instead of
  // creating them.
  std::string missing = dir / "no/such/command.log";
  auto bad = logger.EnableFileLog(DEBUG, missing);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(logger.FileName(), "");
  EXPECT_EQ(logger.FileLogLevel, DEBUG);
}

TEST(LoggerTest, TimestampIsRfc3339LocalTimeWithWholeSeconds) {
  testing_support::SetEnv("TZ", "UTC");
  ::tzset();
  EXPECT_TRUE(std::regex_match(Timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << Timestamp();
  // POSIX zone strings count hours west of UTC, so the sign is the reverse of the one printed:
  // CET-1 gives +01:00 and XYZ+05:30 gives -05:30. The C library takes up a changed TZ when tzset
  // is called.
  testing_support::SetEnv("TZ", "CET-1");
  ::tzset();
  EXPECT_TRUE(std::regex_match(Timestamp(), std::regex(R"(.*T\d\d:\d\d:\d\d\+01:00)")))
      << Timestamp();
  testing_support::SetEnv("TZ", "XYZ+05:30");
  ::tzset();
  EXPECT_TRUE(std::regex_match(Timestamp(), std::regex(R"(.*T\d\d:\d\d:\d\d-05:30)")))
      << Timestamp();
  testing_support::SetEnv("TZ", std::nullopt);
  ::tzset();
}

TEST(LoggerDeathTest, FatalJoinsValuesAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("Impossible to initialize ADB: ", support::Error("no adb")),
              ::testing::ExitedWithCode(1), "");
  // EXPECT_EXIT runs Fatal in a child process and matches only its stderr. The child inherits the
  // captured stdout, which is how the message can be compared here.
  std::string out = CaptureStdout([] {
    EXPECT_EXIT(Fatal("Impossible to initialize ADB: ", support::Error("no adb")),
                ::testing::ExitedWithCode(1), "");
  });
  EXPECT_EQ(out, "Impossible to initialize ADB: no adb\n");
}

}  // namespace
}  // namespace tarnwick::log
