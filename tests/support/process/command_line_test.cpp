/*
 * Checks how WindowsCommandLine joins a program and its arguments into one string. The program
 * comes out quoted in both tests of the text, an argument only when it is empty or holds a space,
 * a tab or a quote. Backslashes stay single unless they stand before a quote, be it the argument's
 * own or the closing one. Input that cannot be carried must give an error instead of a changed
 * line.
 */
#include "support/process/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support::process {
namespace {

TEST(WindowsCommandLineTest, QuotesWhatTheRuntimeWouldSplitOrDrop) {
  // For example, a\"b comes out as "a\\\"b": its backslash is doubled and its quote gets one more.
  struct Case {
    std::string arg;
    std::string want;  // the argument as it appears after the program
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"back\\slash", "back\\slash"},
      {"trailing\\", "trailing\\"},
      {"trailing space\\", "\"trailing space\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Result<std::string> line = WindowsCommandLine("C:\\adb\\adb.exe", {c.arg});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "\"C:\\adb\\adb.exe\" " + c.want);
  }
}

TEST(WindowsCommandLineTest, JoinsTheArgumentsWithSpaces) {
  Result<std::string> line = WindowsCommandLine("adb", {"shell", "echo hi", ""});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "\"adb\" shell \"echo hi\" \"\"");
  EXPECT_EQ(WindowsCommandLine("adb", {}).value_or("?"), "\"adb\"");
}

TEST(WindowsCommandLineTest, RefusesWhatNoCommandLineCanCarry) {
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"ad\"b", {}},
           {"adb", {std::string("a\0b", 3)}},
       }) {
    Result<std::string> line = WindowsCommandLine(program, args);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().message(), "command line of " + program + ": invalid argument");
  }
}

}  // namespace
}  // namespace support::process
