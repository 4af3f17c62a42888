// The menu's line form on Windows, with pipes for standard input and output
// (the terminal form needs a console, which a test under wine has not).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console/menu.h"
#include "support/process/process.h"

namespace support::console {
namespace {

struct Answered {
  std::string result;  // the chosen item, or "error: <message>"
  std::string shown;   // what the menu wrote
};

// Runs the menu with `input` on a pipe that then ends.
Answered Answer(const std::string& input) {
  int in[2];
  int out[2];
  EXPECT_EQ(::_pipe(in, 1 << 16, _O_BINARY), 0);
  EXPECT_EQ(::_pipe(out, 1 << 16, _O_BINARY), 0);
  EXPECT_EQ(::_write(in[1], input.data(), static_cast<unsigned>(input.size())),
            static_cast<int>(input.size()));
  ::_close(in[1]);
  Result<std::string> chosen = SelectOn(in[0], out[1], "Backup", {"Only SMS", "Everything"});
  ::_close(in[0]);
  ::_close(out[1]);
  Answered answered{chosen ? *chosen : "error: " + chosen.error().message(), ""};
  char buffer[4096];
  for (int n; (n = ::_read(out[0], buffer, sizeof buffer)) > 0;) answered.shown.append(buffer, n);
  ::_close(out[0]);
  return answered;
}

TEST(MenuWindowsTest, ALineFromAPipeSelects) {
  const std::string prompt = "Backup:\n  1) Only SMS\n  2) Everything\nEnter a number (1-2): ";
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"2\r\n", "Everything"},
      {"Only SMS\n", "Only SMS"},
      {"3\n", "error: invalid selection: \"3\""},
      {"", "error: no selection: end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Answered got = Answer(c.input);
    EXPECT_EQ(got.result, c.want);
    EXPECT_EQ(got.shown, prompt + "\n");
  }
}

TEST(MenuWindowsTest, AStopAskedForBeforeTheMenuAsksNothing) {
  HANDLE wake = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  support::process::SetStopCheck(static_cast<int>(reinterpret_cast<intptr_t>(wake)),
                                 [] { return true; });
  Answered got = Answer("1\n");
  support::process::ClearStopCheck();
  ::CloseHandle(wake);
  EXPECT_EQ(got.result, "error: selection aborted by a signal");
  EXPECT_EQ(got.shown, "");
}

}  // namespace
}  // namespace support::console
