/*
 * Runs real children through Output, Run and Stream and compares the error text, the bytes
 * collected and what is left behind. The children are mainly a helper program whose first argument
 * picks what it does; the stop tests also use /bin/sleep and /bin/true. A shared fixture gives a
 * test its own folder and puts back the working directory and a saved PATH, since both belong to
 * the whole process. The stop check outlives a call too, so a test that sets one clears it before
 * the signal watch behind it goes out of scope.
 */
#include "support/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals/signals.h"

namespace support::process {
namespace {

namespace fs = std::filesystem;

// The first argument is the helper's mode. A mode it does not know ends with exit status 100,
// which no case here expects, so a misspelt mode fails the test.
Command Child(std::vector<std::string> args) {
  return Command{TEST_CHILD, std::move(args)};
}

// Matches the helper's "spew" mode byte for byte. The period of 251 does not divide a power of
// two, so a lost or repeated buffer shifts the pattern: byte 65536 is 25, not 0.
std::string Pattern(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Success becomes "", so one comparison covers both outcomes and a mismatch prints the text.
std::string ErrorText(const Status& status) {
  return status ? "" : status.error().message();
}

// No child of this test process is left, neither running nor a zombie.
bool NoChildLeft() {
  errno = 0;
  // With WNOHANG, waitpid returns 0 for a running child and a pid for a zombie; it fails with
  // ECHILD only when there is no child at all.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Test name and process id keep test processes that run side by side apart; the removal below
    // clears what an earlier run with the same id left.
    dir_ =
        fs::temp_directory_path() / ("tarnwick-process-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Comes before the removal, because a test may have moved the working directory into dir_.
    fs::current_path(saved_cwd_);
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    // A failed test keeps its folder so that its files can be looked at.
    if (HasFailure()) {
      std::cerr << "test folder kept: " << dir_ << "\n";
    } else {
      fs::remove_all(dir_);
    }
  }

  // An executable copy of the child helper at `path`.
  void InstallChild(const fs::path& path) {
    fs::copy_file(TEST_CHILD, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path dir_;
  std::optional<std::string> saved_path_;
  fs::path saved_cwd_;
};

TEST_F(ProcessTest, HowTheChildEndedBecomesTheStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // 255 is the largest exit status a parent can see. SIGRTMIN is known only at run time and
  // real-time signals have no names, so that text is built from the number.
  const Case cases[] = {
      {"success", {"exit", "0"}, ""},
      {"exit 1", {"exit", "1"}, "exit status 1"},
      {"exit 255", {"exit", "255"}, "exit status 255"},
      {"killed", {"signal", std::to_string(SIGKILL)}, "signal: killed"},
      {"terminated", {"signal", std::to_string(SIGTERM)}, "signal: terminated"},
      {"segfault", {"signal", std::to_string(SIGSEGV)}, "signal: segmentation fault"},
      {"aborted", {"signal", std::to_string(SIGABRT)}, "signal: aborted"},
      {"interrupt", {"signal", std::to_string(SIGINT)}, "signal: interrupt"},
      {"hangup", {"signal", std::to_string(SIGHUP)}, "signal: hangup"},
      {"real-time",
       {"signal", std::to_string(SIGRTMIN + 2)},
       "signal: signal " + std::to_string(SIGRTMIN + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three calls collect output differently but have to report the same ending, so each case
    // starts three children.
    EXPECT_EQ(ErrorText(process::Output(Child(c.args)).status), c.want);
    EXPECT_EQ(ErrorText(process::Run(Child(c.args))), c.want);
    StringWriter sink;
    EXPECT_EQ(ErrorText(process::Stream(Child(c.args), sink)), c.want);
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ProcessTest, StartFailuresNameTheProgram) {
  fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("PATH", dir_.c_str(), 1);
  struct Case {
    std::string program;
    std::string want;
  };
  // A folder fails on execution with "permission denied", not as missing. The bare
  // "not-executable" is found through PATH, which now holds only dir_, and must report the same
  // error rather than "no such file".
  const Case cases[] = {
      {"/nonexistent/tool", "fork/exec /nonexistent/tool: no such file or directory"},
      {"tarnwick-no-such-program", "fork/exec tarnwick-no-such-program: no such file or directory"},
      {dir_.string(), "fork/exec " + dir_.string() + ": permission denied"},
      {"not-executable", "fork/exec not-executable: permission denied"},
      {"", "fork/exec : no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Captured got = process::Output({c.program, {}});
    EXPECT_EQ(ErrorText(got.status), c.want);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(ErrorText(process::Run({c.program, {}})), c.want);
  }
  // A start that failed must not leave a zombie behind either.
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ProcessTest, BareNamesAreFoundOnAbsolutePathEntriesOnly) {
  fs::path bin = dir_ / "bin";
  fs::path cwd = dir_ / "cwd";
  fs::create_directories(bin);
  fs::create_directories(cwd / "rel");
  InstallChild(bin / "helper");
  InstallChild(cwd / "local-helper");
  InstallChild(cwd / "rel" / "rel-helper");
  // Relative PATH entries are resolved from here, where both copies exist, so only skipping those
  // entries can make the names below fail.
  fs::current_path(cwd);

  ::setenv("PATH", (":.:rel::" + bin.string()).c_str(), 1);
  // PATH splits into "", ".", "rel", "" and the bin folder: the helper sits in the fifth entry,
  // and the four before it must not end the search.
  Captured found = process::Output({"helper", {"stdin"}});
  EXPECT_EQ(ErrorText(found.status), "");
  EXPECT_EQ(found.output, "/dev/null");

  // Empty, "." and relative entries would all reach the working directory.
  EXPECT_EQ(ErrorText(process::Run({"local-helper", {"exit", "0"}})),
            "fork/exec local-helper: no such file or directory");
  // The entry "rel" would lead straight to this executable copy if it were used.
  EXPECT_EQ(ErrorText(process::Run({"rel-helper", {"exit", "0"}})),
            "fork/exec rel-helper: no such file or directory");
  // A path that names the working directory explicitly is the caller's choice.
  EXPECT_EQ(ErrorText(process::Run({"./local-helper", {"exit", "0"}})), "");
}

TEST_F(ProcessTest, StandardStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stderr mode;
    std::string want;
  };
  // The helper writes without buffering, so the merged case keeps its order only if both streams
  // share one pipe. An ignored signal stays ignored across exec, so "default" means SIGPIPE is not
  // ignored when the helper starts.
  const Case cases[] = {
      {"stderr discarded", {"out-err"}, Stderr::kDiscard, "out\nout2\n"},
      {"stderr merged in order", {"out-err"}, Stderr::kMergeWithStdout, "out\nerr\nout2\n"},
      {"stderr apart", {"out-err"}, Stderr::kCapture, "out\nout2\n"},
      {"stdin is /dev/null", {"stdin"}, Stderr::kDiscard, "/dev/null"},
      {"SIGPIPE default in the child", {"sigpipe"}, Stderr::kDiscard, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured got = process::Output(Child(c.args), c.mode);
    EXPECT_EQ(ErrorText(got.status), "");
    EXPECT_EQ(got.output, c.want);
    StringWriter sink;
    EXPECT_EQ(ErrorText(process::Stream(Child(c.args), sink, c.mode)), "");
    EXPECT_EQ(sink.text(), c.want);
  }
}

TEST_F(ProcessTest, OutputIsKeptWhenTheChildFails) {
  // The text is written before the failing exit; the error must not cost the caller what was
  // already read.
  Captured got = process::Output(Child({"exit", "2", "partial\n"}));
  EXPECT_EQ(ErrorText(got.status), "exit status 2");
  EXPECT_EQ(got.output, "partial\n");

  StringWriter sink;
  EXPECT_EQ(ErrorText(process::Stream(Child({"exit", "3", "partial\n"}), sink)), "exit status 3");
  EXPECT_EQ(sink.text(), "partial\n");
}

TEST_F(ProcessTest, OnlyTheStartOfStandardErrorIsKept) {
  // 8 MiB is far more than a pipe holds. If reading stopped once the head was full, the child
  // would block on standard error and never print "done".
  for (size_t bytes : {size_t{0}, size_t{10}, size_t{8} << 20}) {
    SCOPED_TRACE(bytes);
    const std::vector<std::string> args{"err-spew", std::to_string(bytes)};
    // The head keeps the leading newline: it is the raw start of the stream, cut at
    // kStderrHeadBytes and not trimmed.
    const std::string want = ("\nfirst\n" + std::string(bytes, 'e')).substr(0, kStderrHeadBytes);
    Captured got = process::Output(Child(args), Stderr::kCapture);
    EXPECT_EQ(ErrorText(got.status), "exit status 1");
    EXPECT_EQ(got.output, "done\n");
    EXPECT_TRUE(got.error_head == want);

    StringWriter sink;
    std::string head;
    EXPECT_EQ(ErrorText(process::Stream(Child(args), sink, Stderr::kCapture, &head)),
              "exit status 1");
    EXPECT_EQ(sink.text(), "done\n");
    EXPECT_TRUE(head == want);

    // Emptied so that the text from Stream cannot pass for what Run stores.
    head.clear();
    EXPECT_EQ(ErrorText(process::Run(Child(args), &head)), "exit status 1");
    EXPECT_TRUE(head == want);
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ProcessTest, AProcessLeftHoldingStandardErrorDoesNotHoldUpTheCall) {
  // The helper forks a process that sleeps for 30 seconds with standard error open. Waiting for
  // end of file on that pipe would mean waiting for the sleeper.
  Captured got = process::Output(Child({"orphan-stderr"}), Stderr::kCapture);
  EXPECT_EQ(ErrorText(got.status), "");
  EXPECT_EQ(got.error_head, "bye\n");
  pid_t orphan = std::atoi(got.output.c_str());
  // Must stop the test here: atoi gives 0 for empty output, and kill with pid 0 would hit this
  // process's own group.
  ASSERT_GT(orphan, 0);
  ::kill(orphan, SIGKILL);
}

TEST_F(ProcessTest, NoDescriptorReachesTheChild) {
  // One descriptor opened carelessly without close-on-exec, one properly.
  int careless = ::open("/dev/null", O_RDONLY);
  int careful = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(careless, 0);
  ASSERT_GE(careful, 0);
  // The modes treat descriptor 2 differently, so the check is made for each of them.
  for (Stderr mode : {Stderr::kDiscard, Stderr::kMergeWithStdout, Stderr::kCapture}) {
    Captured got = process::Output(Child({"fds"}), mode);
    EXPECT_EQ(ErrorText(got.status), "");
    EXPECT_EQ(got.output, "0 1 2");
  }
  ::close(careless);
  ::close(careful);
}

TEST_F(ProcessTest, LargeOutputArrivesWhole) {
  // 48 MiB is 50331648 bytes, so the output can only arrive over many reads.
  constexpr size_t kBytes = 48u << 20;
  const std::string want = Pattern(kBytes);
  Captured got = process::Output(Child({"spew", std::to_string(kBytes)}));
  EXPECT_EQ(ErrorText(got.status), "");
  ASSERT_EQ(got.output.size(), kBytes);
  // EXPECT_EQ would print megabytes on a mismatch; the size check above already gives a useful
  // number.
  EXPECT_TRUE(got.output == want);

  StringWriter sink;
  EXPECT_EQ(ErrorText(process::Stream(Child({"spew", std::to_string(kBytes)}), sink)), "");
  ASSERT_EQ(sink.text().size(), kBytes);
  EXPECT_TRUE(sink.text() == want);
}

// Accepts `limit` bytes, then fails every write.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    // A write that would pass the limit is refused whole. With a limit of 100000 and pieces of
    // 65536 bytes, the first is taken and the second, reaching 131072, fails.
    if (received_ + data.size() > limit_) return Fail("archive entry is full");
    received_ += data.size();
    return {};
  }
  size_t received() const { return received_; }

 private:
  size_t limit_;
  // Counts accepted bytes only, so it stays at or below limit_.
  size_t received_ = 0;
};

TEST_F(ProcessTest, FailingSinkKillsAndReapsTheChild) {
  for (size_t limit : {size_t{0}, size_t{100000}, size_t{5} << 20}) {
    SCOPED_TRACE(limit);
    FailingWriter sink(limit);
    // The child would write on without end, so it has to be killed. The caller must still see the
    // writer's own error and not the signal that ended the child.
    Status status = process::Stream(Child({"forever"}), sink);
    EXPECT_EQ(ErrorText(status), "archive entry is full");
    EXPECT_LE(sink.received(), limit);
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST_F(ProcessTest, LimitsEndAChildThatNeverEnds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Zero sets no limit; the failing check case relies on that.
    milliseconds time_limit;
    bool failing_check;
    Stderr stderr_mode;
    std::string want;         // the error text, "" for success
    std::string want_output;  // what Output kept
  };
  // Whole seconds are printed as such: 300 gives "300 ms" but 2000 gives "2 s". The last case has
  // a limit it never comes near, which must leave the result alone.
  const Case cases[] = {
      {"time limit",
       {"head-then-wait"},
       milliseconds(300),
       false,
       Stderr::kDiscard,
       "time limit of 300 ms reached",
       "head\n"},
      {"time limit, stderr captured",
       {"head-then-wait"},
       milliseconds(2000),
       false,
       Stderr::kCapture,
       "time limit of 2 s reached",
       "head\n"},
      {"failing check",
       {"head-then-wait"},
       milliseconds(0),
       true,
       Stderr::kDiscard,
       "too large",
       "head\n"},
      {"a child that ends in time",
       {"exit", "0", "done"},
       milliseconds(60000),
       false,
       Stderr::kCapture,
       "",
       "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = Child(c.args);
    command.time_limit = c.time_limit;
    if (c.failing_check) {
      // Fails whenever it is asked. The case still expects "head\n", so output that came before
      // the failure is kept.
      command.check = [] { return Status(std::unexpected(Error("too large"))); };
    }
    Captured got = process::Output(command, c.stderr_mode);
    EXPECT_EQ(ErrorText(got.status), c.want);
    EXPECT_EQ(got.output, c.want_output);
    // Only a time limit carries this kind; the error of a failing check is the check's own.
    if (!c.want.empty() && !c.failing_check) {
      EXPECT_TRUE(HasKind(got.status.error(), ErrorKind::kLimitReached));
    }
    StringWriter sink;
    EXPECT_EQ(ErrorText(process::Stream(command, sink, c.stderr_mode)), c.want);
    EXPECT_EQ(sink.text(), c.want_output);
    EXPECT_EQ(ErrorText(process::Run(command)), c.want);
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST_F(ProcessTest, AnIdleLimitEndsOnlyASilentChild) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    milliseconds time_limit;
    milliseconds idle_limit;
    std::string want;
    ErrorKind kind;
    // The result from Run, which does not read standard output: the busy child counts as silent
    // there, and its idle limit of 1 s comes before the time limit of 3 s.
    std::string want_without_reading;
  };
  const Case cases[] = {
      // Silent after its first line: ended by its silence.
      {"silent",
       {"head-then-wait"},
       milliseconds(0),
       milliseconds(300),
       "no output for 300 ms",
       ErrorKind::kNoOutput,
       "no output for 300 ms"},
      // Printing all the time: never idle, ended by its time limit. The idle
      // limit leaves room for a loaded machine's pauses between its lines.
      {"busy",
       {"forever"},
       milliseconds(3000),
       milliseconds(1000),
       "time limit of 3 s reached",
       ErrorKind::kLimitReached,
       "no output for 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = Child(c.args);
    command.time_limit = c.time_limit;
    command.idle_limit = c.idle_limit;
    StringWriter sink;
    Status streamed = process::Stream(command, sink, Stderr::kCapture);
    EXPECT_EQ(ErrorText(streamed), c.want);
    // There is an error to look at only when the call failed; the text check above has already
    // reported a wrong success.
    if (!streamed) {
      EXPECT_TRUE(HasKind(streamed.error(), c.kind));
    }
    // Run reads no standard output: what the child prints there is no sign of life.
    EXPECT_EQ(ErrorText(process::Run(command, nullptr)), c.want_without_reading);
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST_F(ProcessTest, OurProcessSurvivesABrokenPipe) {
  // A child has to run first, so that the write below is tried in the state a finished call leaves
  // this process in.
  ASSERT_EQ(ErrorText(process::Run(Child({"exit", "0"}))), "");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  errno = 0;
  // With the reading end closed, a write raises SIGPIPE, which by default would end the whole test
  // program; here it must come back as EPIPE.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

// A discarding sink for the streamed child.
class NullSink final : public Writer {
 public:
  // Accepts everything and stores nothing, so the endless child neither fails on its sink nor
  // fills memory.
  Status Write(std::string_view) override { return {}; }
};

TEST_F(ProcessTest, AStopEndsTheRunningChildAndRefusesTheNextOnes) {
  using namespace std::chrono_literals;
  NullSink null;
  // None of these children ends within the 30 seconds allowed below: one kind sleeps for 60, the
  // other writes without end.
  const std::vector<std::pair<std::string, std::function<Status()>>> calls = {
      {"run",
       [] {
         return process::Run(Command{"/bin/sleep", {"60"}});
       }},
      {"run with standard error",
       [] {
         std::string head;
         return process::Run(Command{"/bin/sleep", {"60"}}, &head);
       }},
      {"output",
       [] {
         return Output(Command{"/bin/sleep", {"60"}}).status;
       }},
      {"stream", [&] { return Stream(Child({"forever"}), null); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Has to be in place before the sender starts, since SIGTERM by default ends the process.
    auto watch = signals::SignalWatch::Start({SIGTERM});
    ASSERT_TRUE(watch.has_value());
    // The descriptor wakes a waiting call, and the function then decides whether the wake is a
    // stop: here, when a signal was there to take.
    SetStopCheck((*watch)->fd(), [&] { return (*watch)->Take().has_value(); });
    // The delay gives the call time to start its child, so the signal arrives while it is running.
    std::thread sender([] {
      std::this_thread::sleep_for(100ms);
      ::kill(::getpid(), SIGTERM);
    });
    auto started = std::chrono::steady_clock::now();
    Status status = call();
    sender.join();
    EXPECT_EQ(ErrorText(status), "interrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(Stopped());
    EXPECT_TRUE(NoChildLeft());
    // Later calls fail at once, without a child.
    EXPECT_EQ(ErrorText(process::Run(Command{"/bin/true", {}})), "interrupted");
    // The stop lasts until it is cleared. This has to happen while `watch` is alive, because the
    // check holds a reference to it.
    ClearStopCheck();
    EXPECT_FALSE(Stopped());
    EXPECT_TRUE(process::Run(Command{"/bin/true", {}}).has_value());
  }
}

TEST_F(ProcessTest, AWakeThatIsNoStopLeavesTheChildRunning) {
  auto watch = signals::SignalWatch::Start({SIGUSR1});
  ASSERT_TRUE(watch.has_value());
  // Counts the questions, to show that the wake reached the check at all.
  int asked = 0;
  // Takes the signal but answers no, so the call has to go on waiting for its child.
  SetStopCheck((*watch)->fd(), [&] {
    ++asked;
    (void)(*watch)->Take();
    return false;
  });
  ::raise(SIGUSR1);
  // The signal was raised before this call, so the wake is already pending when the child starts.
  Captured out = Output(Child({"exit", "0", "done"}));
  ClearStopCheck();
  EXPECT_EQ(ErrorText(out.status), "");
  EXPECT_EQ(out.output, "done");
  // At least once, because how often a call asks is not fixed.
  EXPECT_GE(asked, 1);
}

}  // namespace
}  // namespace support::process
