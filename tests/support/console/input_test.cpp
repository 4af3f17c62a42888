// ReadStdinByte against a pipe put in place of standard input.
#include "support/console/input.h"

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace support::console {
namespace {

// Puts the read end of a pipe holding `data` on standard input for the
// lifetime of the object; with `close_writer` the pipe ends after `data`.
class PipedStdin {
 public:
  PipedStdin(const std::string& data, bool close_writer) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (close_writer) {
      ::close(fds[1]);
    } else {
      writer_ = fds[1];
    }
  }
  ~PipedStdin() {
    if (writer_ >= 0) ::close(writer_);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST(ReadStdinByteTest, ReturnsOneByteOrNothingAtTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<char> first;
    std::optional<char> second;
  };
  const Case cases[] = {
      {"enter", "\n", '\n', std::nullopt},
      {"two keys", "ab", 'a', 'b'},
      {"end of input", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipedStdin in(c.input, /*close_writer=*/true);
    EXPECT_EQ(ReadStdinByte(), c.first);
    EXPECT_EQ(ReadStdinByte(), c.second);
  }
}

TEST(ReadStdinByteTest, ClosedStandardInputReturnsNothing) {
  const int saved = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  EXPECT_EQ(ReadStdinByte(), std::nullopt);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace support::console
