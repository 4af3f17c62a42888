#include "support/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ErrorTest, WrappingKeepsTheCauseReachable) {
  Error inner = Error::FromErrno("open /x", ENOENT);
  Error outer = Wrapf(inner, "failed to find a usable adb executable: {}", inner);
  EXPECT_EQ(outer.message(),
            "failed to find a usable adb executable: open /x: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open /x: no such file or directory");
  EXPECT_EQ(outer.sys_errno(), ENOENT);
  EXPECT_EQ(Error("plain").cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", outer.cause()->message()), inner.message());
}

}  // namespace
}  // namespace support
