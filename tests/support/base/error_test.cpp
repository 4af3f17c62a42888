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

TEST(ErrorTest, WrapAddsContextOnceAndKeepsTheKindReachable) {
  Error inner = Error::FromErrno("open /x", ENOENT);
  Error outer = Wrap(inner, "failed to read public key");
  EXPECT_EQ(outer.message(), "failed to read public key: open /x: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_EQ(outer.kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(HasKind(outer, ErrorKind::kNotFound));
}

TEST(ErrorTest, KindsComeFromWhereTheErrorIsMade) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind want;
  };
  const Case cases[] = {
      {"plain", Error("boom"), ErrorKind::kOther},
      {"not found", Error::FromErrno("stat /x", ENOENT), ErrorKind::kNotFound},
      {"access refused", Error::FromErrno("open /x", EACCES), ErrorKind::kPermissionDenied},
      {"not permitted", Error::FromErrno("chmod /x", EPERM), ErrorKind::kPermissionDenied},
      {"disk full", Error::FromErrno("write /x", ENOSPC), ErrorKind::kWriteRefused},
      {"quota", Error::FromErrno("write /x", EDQUOT), ErrorKind::kWriteRefused},
      {"failing disk", Error::FromErrno("write /x", EIO), ErrorKind::kWriteRefused},
      {"nothing to read yet", Error::FromErrno("read /x", EAGAIN), ErrorKind::kWouldBlock},
      {"other errno", Error::FromErrno("write /x", EBADF), ErrorKind::kOther},
      {"set", Error("gone", ErrorKind::kPhoneLost), ErrorKind::kPhoneLost},
      {"the outer kind first",
       Wrap(Error::FromErrno("open /x", ENOENT), "lost").WithKind(ErrorKind::kPhoneLost),
       ErrorKind::kPhoneLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.want);
  }
  Error both = Wrap(Error::FromErrno("open /x", ENOENT), "lost").WithKind(ErrorKind::kPhoneLost);
  EXPECT_TRUE(HasKind(both, ErrorKind::kNotFound));
  EXPECT_FALSE(HasKind(both, ErrorKind::kPermissionDenied));
}

}  // namespace
}  // namespace support
