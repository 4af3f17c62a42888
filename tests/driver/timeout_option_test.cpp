// The -timeout option's values: minutes, or a number with a unit; "0" for no
// limit; everything else refused with the one usage text.
#include "driver/timeout_option.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::driver {
namespace {

using std::chrono::milliseconds;

TEST(TimeoutOptionTest, MinutesOrANumberWithAUnit) {
  struct Case {
    const char* text;
    milliseconds limit;
  } cases[] = {
      {"10", milliseconds(600000)},
      {"0", milliseconds(0)},
      {"0s", milliseconds(0)},
      {"90s", milliseconds(90000)},
      {"2m", milliseconds(120000)},
      {"1h", milliseconds(3600000)},
      {"8784h", milliseconds(366LL * 24 * 3600000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseTimeout(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.limit);
  }
}

TEST(TimeoutOptionTest, AnythingElseIsRefused) {
  for (const char* text :
       {"", "-1", "ten", "5x", "s", "1.5m", " 1", "1 ", "8785h", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseTimeout(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "invalid -timeout \"" + std::string(text) +
                                            "\": give minutes, or a number with s, m or h");
  }
}

}  // namespace
}  // namespace tarnwick::driver
