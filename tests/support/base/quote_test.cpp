/*
 * Checks two ways of quoting by exact output: Quote makes control and invalid bytes visible inside
 * double quotes, and ShellQuote makes one shell word in single quotes.
 */
#include "support/base/quote.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(QuoteTest, EscapesQuotesControlsAndInvalidUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The invalid byte literal is in two parts because a hex escape takes in every hex digit after
  // it, so \xffb would be read as one escape.
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
      {"utf8 kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"invalid byte",
       "a\xff"
       "b",
       "\"a\\xffb\""},
      {"truncated sequence", "\xe2\x82", "\"\\xe2\\x82\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ShellQuoteTest, OneWordForAPosixShell) {
  EXPECT_EQ(ShellQuote("/sdcard/a b"), "'/sdcard/a b'");
  // A single quote cannot stand inside single quotes, so they are closed, \' is added and they are
  // opened again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
}

}  // namespace
}  // namespace support
