// Fd and the read and write loops on a pipe.
#include "support/base/fd.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(FdTest, OwnsOnceAndClosesChecked) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  ASSERT_TRUE(WriteAll(write_end.get(), "abc", "pipe"));
  Fd moved = std::move(write_end);
  // The moved-from Fd must be empty, or both objects would close the same descriptor.
  EXPECT_FALSE(write_end);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved.close("pipe"));
  EXPECT_FALSE(moved);
  // A second close is an error and not a silent success, so a caller learns of it.
  auto again = moved.close("pipe");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "close pipe: bad file descriptor");

  // ReadAll reads to the end of the pipe, which comes only once the write end is closed; with it
  // open this would block.
  auto all = ReadAll(read_end.get(), "pipe");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "abc");
  const int raw = read_end.release();
  EXPECT_FALSE(read_end);
#ifdef _WIN32
  EXPECT_EQ(::_close(raw), 0);
#else
  EXPECT_EQ(::close(raw), 0);
#endif

  // Nothing may open a descriptor after the close above, since the system could hand out the same
  // number again.
  auto failed = ReadAll(raw, "pipe");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read pipe: bad file descriptor");
}

}  // namespace
}  // namespace support
