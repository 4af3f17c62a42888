#include "support/console/menu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::vector<std::string> kItems = {"Only SMS", "Everything", "No backup"};

// ---- Through a pipe: the numbered form reading one line ----

struct LineCase {
  const char* name;
  std::string input;
  std::string outcome;  // "chose: X" or "error: message"
  std::string left;     // what stays unread on the input
};

class MenuFromLine : public ::testing::TestWithParam<LineCase> {};

std::string ReadAll(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

TEST_P(MenuFromLine, AnswersFromOneLine) {
  const LineCase& c = GetParam();
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
  close(in[1]);
  auto chosen = support::console::SelectOn(in[0], out[1], "Backup", kItems, 0);
  close(out[1]);
  std::string shown = ReadAll(out[0]);
  std::string left = ReadAll(in[0]);
  close(in[0]);
  close(out[0]);
  EXPECT_EQ(chosen ? "chose: " + *chosen : "error: " + chosen.error().message(), c.outcome);
  EXPECT_EQ(shown,
            "Backup:\n  1) Only SMS\n  2) Everything\n  3) No backup\nEnter a number (1-3): \n");
  EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MenuFromLine,
    ::testing::Values(
        LineCase{"number", "2\n", "chose: Everything", ""},
        LineCase{"text", "No backup\n", "chose: No backup", ""},
        LineCase{"crlf", "1\r\n", "chose: Only SMS", ""},
        LineCase{"last_line_unterminated", "3", "chose: No backup", ""},
        LineCase{"only_first_line_read", "2\n3\n", "chose: Everything", "3\n"},
        LineCase{"bad_text", "everything\n2\n", "error: invalid selection: \"everything\"", "2\n"},
        LineCase{"zero", "0\n", "error: invalid selection: \"0\"", ""},
        LineCase{"past_the_end", "4\n", "error: invalid selection: \"4\"", ""},
        LineCase{"padded_number", " 2\n", "error: invalid selection: \" 2\"", ""},
        LineCase{"empty_line", "\n", "error: invalid selection: \"\"", ""},
        LineCase{"end_of_input", "", "error: no selection: end of input", ""},
        LineCase{"nul_ends_the_line", std::string("2\0003\n", 4), "chose: Everything", "3\n"},
        LineCase{"long_answer_shown_by_its_start", std::string(100, 'y') + "\n2\n",
                 "error: invalid selection: \"" + std::string(80, 'y') + "\"... (100 bytes)",
                 "2\n"},
        LineCase{"line_over_4_kib_read_to_its_end", std::string(5000, 'x') + "\n2\n",
                 "error: invalid selection: \"" + std::string(80, 'x') +
                     "\"... (a line longer than 4096 bytes)",
                 "2\n"},
        LineCase{"line_of_4_kib_is_a_line", std::string(4096, 'x') + "\n",
                 "error: invalid selection: \"" + std::string(80, 'x') + "\"... (4096 bytes)", ""},
        LineCase{"long_answer_escaped", "\x1b[2J" + std::string(90, '\t') + "\n",
                 "error: invalid selection: \"\\x1b[2J" +
                     [] {
                       std::string tabs;
                       for (int i = 0; i < 76; ++i) tabs += "\\t";
                       return tabs;
                     }() +
                     "\"... (94 bytes)",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An endless source of NUL bytes gives an empty answer at once, not a line
// that grows without end.
TEST(Menu, StandardInputFromDevZeroIsAnEmptyAnswer) {
  int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  for (int round = 0; round < 3; ++round) {
    auto chosen = support::console::SelectOn(zero, out[1], "Backup", kItems, 0);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().message(), "invalid selection: \"\"");
  }
  close(zero);
  close(out[1]);
  close(out[0]);
}

TEST(Menu, NoItemsIsAnError) {
  auto chosen = support::console::SelectOn(0, 1, "Backup", {}, 0);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "no items to choose from");
}

// ---- Through a pseudo-terminal: the arrow-key menu ----

// A menu child running on its own pseudo-terminal. The test holds both ends,
// so the terminal's mode can be read after the child is gone.
class PtyMenu {
 public:
  explicit PtyMenu(size_t start, bool watched = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    tcgetattr(slave_, &initial_);
    int err[2];
    if (pipe(err) != 0) return;
    std::string start_text = std::to_string(start);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(err[1], 2);
      close(master_);
      if (watched) setenv("MENU_CHILD_WATCH", "1", 1);
      execl(MENU_CHILD, MENU_CHILD, start_text.c_str(), "Backup", "Only SMS", "Everything",
            "No backup", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    err_ = err[0];
  }
  ~PtyMenu() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
    close(err_);
  }

  // Reads the terminal until `text` has appeared (the menu is then drawn and
  // the terminal is in raw mode), or a minute has passed.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Drain(100);
    }
    return true;
  }
  void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  void Kill(int sig) { kill(pid_, sig); }

  // Waits for the child; returns its report on standard error.
  std::string Finish(int* wait_status = nullptr) {
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) Drain(20);
    reaped_ = true;
    Drain(0);
    if (wait_status) *wait_status = status;
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    return report;
  }

  // Whether the terminal is back in the mode it had before the child ran.
  bool Restored() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag;
  }
  const std::string& screen() const { return screen_; }

 private:
  void Drain(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0) {
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      screen_.append(buf, static_cast<size_t>(n));
      timeout_ms = 0;
    }
  }

  int master_ = -1, slave_ = -1, err_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  termios initial_{};
  std::string screen_;
};

struct KeyCase {
  const char* name;
  size_t start;
  std::string keys;
  std::string outcome;
};

class MenuOnTerminal : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MenuOnTerminal, MovesSelectsAndRestores) {
  const KeyCase& c = GetParam();
  PtyMenu menu(c.start);
  ASSERT_TRUE(menu.WaitFor("No backup")) << menu.screen();
  menu.Type(c.keys);
  EXPECT_EQ(menu.Finish(), c.outcome + "\n");
  EXPECT_TRUE(menu.Restored());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MenuOnTerminal,
    ::testing::Values(KeyCase{"enter_takes_start", 0, "\r", "chose: Only SMS"},
                      KeyCase{"start_elsewhere", 2, "\r", "chose: No backup"},
                      KeyCase{"arrow_down", 0, "\x1b[B\r", "chose: Everything"},
                      KeyCase{"application_arrows", 0, "\x1bOB\x1bOB\x1bOA\r", "chose: Everything"},
                      KeyCase{"j_and_k", 0, "jjk\r", "chose: Everything"},
                      KeyCase{"stops_at_the_ends", 0, "kk\x1b[Ajjjjj\r", "chose: No backup"},
                      KeyCase{"other_keys_ignored", 0, "x2 \x1b[C\r", "chose: Only SMS"},
                      KeyCase{"ctrl_d", 0, "\x04", "error: selection aborted with Ctrl+D"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MenuOnTerminal, CollapsesIntoTheAnswer) {
  PtyMenu menu(0);
  ASSERT_TRUE(menu.WaitFor("No backup"));
  menu.Type("j\r");
  EXPECT_EQ(menu.Finish(), "chose: Everything\n");
  // The last thing drawn: erase the menu, then the label with the answer.
  EXPECT_NE(menu.screen().find("\x1b[4A\r\x1b[JBackup: Everything\r\n"), std::string::npos)
      << menu.screen();
}

TEST(MenuOnTerminal, RestoresTheTerminalWhenASignalEndsTheProcess) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    PtyMenu menu(0);
    ASSERT_TRUE(menu.WaitFor("No backup"));
    EXPECT_FALSE(menu.Restored());  // raw while the menu waits
    menu.Kill(sig);
    int status = 0;
    menu.Finish(&status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_TRUE(menu.Restored());
  }
}

}  // namespace

namespace {

// Ctrl+C on the terminal is SIGINT, as anywhere else: it ends a program that
// does not catch it (the terminal put back first), and ends the menu of one
// that does, which then knows it was interrupted.
TEST(MenuOnTerminal, CtrlCIsSigint) {
  {
    PtyMenu menu(1);
    ASSERT_TRUE(menu.WaitFor("No backup"));
    menu.Type("j\x03");
    int status = 0;
    EXPECT_EQ(menu.Finish(&status), "");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(menu.Restored());
  }
  {
    PtyMenu menu(1, /*watched=*/true);
    ASSERT_TRUE(menu.WaitFor("No backup"));
    menu.Type("j\x03");
    int status = 0;
    EXPECT_EQ(menu.Finish(&status), "error: selection aborted by a signal; caught 2\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(menu.Restored());
  }
}

TEST(MenuOnTerminal, ACaughtSignalEndsTheMenu) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    PtyMenu menu(0, /*watched=*/true);
    ASSERT_TRUE(menu.WaitFor("No backup"));
    menu.Kill(sig);
    int status = 0;
    EXPECT_EQ(menu.Finish(&status),
              "error: selection aborted by a signal; caught " + std::to_string(sig) + "\n");
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_TRUE(menu.Restored());
  }
}

// The numbered form on a pipe that stays open and brings nothing: a caught
// signal ends the wait at once instead of waiting for a line.
TEST(MenuFromLine, ACaughtSignalEndsTheWaitForALine) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(in[1]);
      close(out[0]);
      close(err[0]);
      setenv("MENU_CHILD_WATCH", "1", 1);
      execl(MENU_CHILD, MENU_CHILD, "0", "Backup", "Only SMS", "Everything", "No backup",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The prompt is written once the signals are caught and the read begins.
    std::string shown;
    char buf[256];
    while (shown.find("Enter a number (1-3): ") == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << shown;
      shown.append(buf, static_cast<size_t>(n));
    }
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(ReadAll(err[0]),
              "error: selection aborted by a signal; caught " + std::to_string(sig) + "\n");
    close(in[1]);
    close(out[0]);
    close(err[0]);
  }
}

}  // namespace
