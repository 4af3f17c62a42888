/*
 * Builds Error values from plain text, an errno, a std::error_code and, on Windows, a system error
 * code, then checks the message, kind and codes they report. Wrapping is the common thread: an
 * outer error has its own message but still answers for the errno and kind of the error inside it,
 * unless a kind is set on it directly.
 */
#include "support/base/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ErrorTest, WrappingKeepsTheCauseReachable) {
  Error inner = Error::FromErrno("open /x", ENOENT);
  // The inner error is passed twice for two purposes: first as the cause to keep, then as the
  // argument for the placeholder. Wrapf takes its text from the format alone, while Wrap adds ": "
  // and the inner message itself.
  Error outer = Wrapf(inner, "failed to find a usable adb executable: {}", inner);
  EXPECT_EQ(outer.message(),
            "failed to find a usable adb executable: open /x: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open /x: no such file or directory");
  // The errno was given to the inner error only, so the outer one has to find it through its
  // cause.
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
  // Several errno values fold into one kind, such as ENOSPC and EIO into kWriteRefused. Code that
  // must tell them apart needs sys_errno(), not kind(). A value without a kind of its own, like
  // EBADF, gives kOther.
  const Case cases[] = {
      {"plain", Error("boom"), ErrorKind::kOther},
      {"not found", Error::FromErrno("stat /x", ENOENT), ErrorKind::kNotFound},
      {"a link refused", Error::FromErrno("open /x", ELOOP), ErrorKind::kIsLink},
      {"not a folder", Error::FromErrno("open /x/y", ENOTDIR), ErrorKind::kNotAFolder},
      {"not empty", Error::FromErrno("unlinkat /x", ENOTEMPTY), ErrorKind::kNotEmpty},
      {"access refused", Error::FromErrno("open /x", EACCES), ErrorKind::kPermissionDenied},
      {"not permitted", Error::FromErrno("chmod /x", EPERM), ErrorKind::kPermissionDenied},
      {"disk full", Error::FromErrno("write /x", ENOSPC), ErrorKind::kWriteRefused},
#ifdef EDQUOT
      {"quota", Error::FromErrno("write /x", EDQUOT), ErrorKind::kWriteRefused},
#endif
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
  Error code =
      Error::FromErrorCode("open /x", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(code.message(), "open /x: no such file or directory");
  EXPECT_EQ(code.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(code.sys_errno(), ENOENT);
  // WithKind changes what kind() returns for the outer error but does not hide the cause: HasKind
  // still finds kNotFound one level down.
  Error both = Wrap(Error::FromErrno("open /x", ENOENT), "lost").WithKind(ErrorKind::kPhoneLost);
  EXPECT_TRUE(HasKind(both, ErrorKind::kNotFound));
  EXPECT_FALSE(HasKind(both, ErrorKind::kPermissionDenied));
}

#ifdef _WIN32
TEST(ErrorTest, WindowsErrorsReadAsHostErrorsAndCarryKinds) {
  // The texts are the system's own (wine's differ from Windows'): only their
  // shape is checked.
  struct Case {
    unsigned long code;
    int errnum;
    ErrorKind kind;
  };
  // Each system code is mapped to an errno as well as a kind, and the two can differ in detail: 80
  // and 183 both become EEXIST yet stay kOther. A code with no mapping, 999999, gives errno 0 but
  // must still produce a message.
  const Case cases[] = {
      {2, ENOENT, ErrorKind::kNotFound},
      {3, ENOENT, ErrorKind::kNotFound},
      {5, EACCES, ErrorKind::kPermissionDenied},
      {32, EACCES, ErrorKind::kPermissionDenied},
      {112, ENOSPC, ErrorKind::kWriteRefused},
      {39, ENOSPC, ErrorKind::kWriteRefused},
      {80, EEXIST, ErrorKind::kOther},
      {183, EEXIST, ErrorKind::kOther},
      {145, ENOTEMPTY, ErrorKind::kNotEmpty},
      {267, ENOTDIR, ErrorKind::kNotAFolder},
      {681, ELOOP, ErrorKind::kIsLink},
      {17, EXDEV, ErrorKind::kOther},
      {999999, 0, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    Error e = Error::FromWin32("open x", c.code);
    EXPECT_EQ(e.win32_code(), c.code);
    EXPECT_EQ(e.sys_errno(), c.errnum) << c.code;
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(Wrap(e, "outer").win32_code(), c.code);
    const std::string& m = e.message();
    // An assertion, not an expectation, because the checks below index past the eight characters
    // of "open x: " and need text there.
    ASSERT_GT(m.size(), std::string("open x: ").size()) << m;
    EXPECT_EQ(m.substr(0, 8), "open x: ");
    // A leading capital is refused only when the second character is not a capital too: "Access"
    // would fail, while an acronym such as "DLL" may stay as it is.
    EXPECT_FALSE(m[8] >= 'A' && m[8] <= 'Z' && !(m[9] >= 'A' && m[9] <= 'Z')) << m;
    EXPECT_NE(m.back(), '.') << m;
    EXPECT_NE(m.back(), '\n') << m;
  }
  EXPECT_EQ(Error("plain").win32_code(), 0u);
}
#endif

}  // namespace
}  // namespace support
