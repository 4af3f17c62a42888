// The child-process layer on Windows, against the Windows helper program:
// how a child ends, its streams, its arguments through the command line, its
// limits and the stop, and the job that takes everything it started along.
#include "support/process/process.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support::process {
namespace {

using namespace std::chrono_literals;

Command Child(std::vector<std::string> args) {
  return Command{TEST_CHILD, std::move(args)};
}

// Byte i is i % 251, so byte 251 is 0 again. As 251 divides no power of two, a lost 4096-byte
// block shows: what follows is shifted by 4096 % 251 = 80.
std::string Pattern(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

std::string ErrorText(const Status& status) {
  return status ? "" : status.error().message();
}

class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Checks the bytes of Pattern as they pass and keeps only two counters. The position goes on from
// one Write to the next, so the result does not depend on how the data is cut up.
class CountingWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    for (char c : data) {
      if (c != static_cast<char>(bytes % 251)) ++wrong;
      ++bytes;
    }
    return {};
  }
  unsigned long long bytes = 0;
  unsigned long long wrong = 0;
};

// Whether the process `pid` ends within a generous bound (it was ended
// already, or is about to be).
bool Ends(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;  // gone, id and all
  const bool ended = ::WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

// Ends the process `pid` if it still runs; whether it did.
bool StillRunsThenEnd(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return false;
  // A timeout of 0 only asks for the state, and it is read before the process is ended; the other
  // way round the answer would say nothing about the time before this call.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::TerminateProcess(h, 1);
  ::CloseHandle(h);
  return running;
}

TEST(ProcessWindowsTest, HowTheChildEndedBecomesTheStatus) {
  // An empty `want` stands for success. The exit code -1073741510 is 0xc000013a as an unsigned
  // 32-bit number and is wanted in hex, while 3 is wanted in decimal.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"exit", "0"}, ""},
      {{"exit", "3"}, "exit status 3"},
      {{"exit", "-1073741510"}, "exit status 0xc000013a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(ErrorText(process::Output(Child(c.args)).status), c.want);
    EXPECT_EQ(ErrorText(process::Run(Child(c.args))), c.want);
    StringWriter sink;
    EXPECT_EQ(ErrorText(Stream(Child(c.args), sink)), c.want);
  }
}

TEST(ProcessWindowsTest, StartFailuresNameTheProgramAndKeepTheirKind) {
  Captured got = Output({"Z:\\no\\such\\program.exe", {}});
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(),
            "fork/exec Z:\\no\\such\\program.exe: no such file or directory");
  EXPECT_EQ(got.status.error().kind(), ErrorKind::kNotFound);
  // A bare name has no folder to look in, yet its failure must have the same kind as that of a
  // full path.
  Captured bare = Output({"tarnwick-no-such-program", {}});
  ASSERT_FALSE(bare.status);
  EXPECT_EQ(bare.status.error().kind(), ErrorKind::kNotFound);
}

TEST(ProcessWindowsTest, StandardStreams) {
  struct Case {
    std::vector<std::string> args;
    Stderr mode;
    std::string want;
  } cases[] = {
      {{"out-err"}, Stderr::kDiscard, "out\nout2\n"},
      {{"out-err"}, Stderr::kMergeWithStdout, "out\nerr\nout2\n"},
      {{"out-err"}, Stderr::kCapture, "out\nout2\n"},
      {{"stdin"}, Stderr::kDiscard, "NUL"},
  };
  for (const Case& c : cases) {
    Captured got = Output(Child(c.args), c.mode);
    EXPECT_EQ(ErrorText(got.status), "");
    EXPECT_EQ(got.output, c.want);
    // Only kCapture fills error_head. When merged, "err" belongs in the output between "out" and
    // "out2", so the order across the two streams counts too.
    EXPECT_EQ(got.error_head, c.mode == Stderr::kCapture ? "err\n" : "");
  }
}

TEST(ProcessWindowsTest, OnlyTheStartOfStandardErrorIsKept) {
  const std::vector<std::string> args{"err-spew", "1000000"};
  // The child writes far more to standard error than is kept. That it still prints "done" and ends
  // with its own status shows that the surplus does not block it. The wanted head is built too
  // long and then cut, so the 7 bytes of "\nfirst\n" count towards kStderrHeadBytes.
  Captured got = Output(Child(args), Stderr::kCapture);
  EXPECT_EQ(ErrorText(got.status), "exit status 1");
  EXPECT_EQ(got.output, "done\n");
  EXPECT_EQ(got.error_head,
            ("\nfirst\n" + std::string(kStderrHeadBytes, 'e')).substr(0, kStderrHeadBytes));
}

TEST(ProcessWindowsTest, AProcessLeftHoldingStandardErrorDoesNotHoldUpTheCall) {
  Captured got = Output(Child({"orphan-stderr"}), Stderr::kCapture);
  EXPECT_EQ(ErrorText(got.status), "");
  EXPECT_EQ(got.error_head, "bye\n");
  // The output is the process id of the one left behind. That it still runs proves the call did
  // not wait for it; ending it here keeps it from outliving the test.
  EXPECT_TRUE(StillRunsThenEnd(static_cast<DWORD>(std::atol(got.output.c_str()))));
}

TEST(ProcessWindowsTest, LargeOutputArrivesWhole) {
  constexpr size_t kBytes = 40 << 20;
  Captured got = Output(Child({"spew", std::to_string(kBytes)}));
  EXPECT_EQ(ErrorText(got.status), "");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 40 MiB of data.
  EXPECT_TRUE(got.output == Pattern(kBytes)) << got.output.size() << " bytes";
}

TEST(ProcessWindowsTest, AGibibyteStreamsThroughInBoundedMemory) {
  constexpr unsigned long long kBytes = 1ull << 30;
  CountingWriter sink;
  EXPECT_EQ(ErrorText(Stream(Child({"spew", std::to_string(kBytes)}), sink)), "");
  EXPECT_EQ(sink.bytes, kBytes);
  // `bytes` alone would miss blocks that are swapped or repeated; `wrong` catches those.
  EXPECT_EQ(sink.wrong, 0u);
}

TEST(ProcessWindowsTest, LimitsEndAChildThatNeverEnds) {
  Command endless = Child({"forever"});
  endless.time_limit = 300ms;
  CountingWriter sink;
  Status status = Stream(endless, sink);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "time limit of 300 ms reached");
  EXPECT_EQ(status.error().kind(), ErrorKind::kLimitReached);

  Command silent = Child({"silent"});
  silent.idle_limit = 200ms;
  Captured got = Output(silent);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(), "no output for 200 ms");
  EXPECT_EQ(got.status.error().kind(), ErrorKind::kNoOutput);

  int asked = 0;
  Command checked = Child({"silent"});
  checked.check = [&]() -> Status {
    // The first two calls let the child go on and the third fails. The child never has to end by
    // itself for this: the text of the check becomes the result of the run.
    if (++asked < 3) return {};
    return Fail("too big");
  };
  EXPECT_EQ(ErrorText(process::Run(checked)), "too big");
}

TEST(ProcessWindowsTest, ATimeLimitEndsTheChildAndAllItStarted) {
  Command command = Child({"grandchild"});
  command.time_limit = 1s;
  Captured got = Output(command);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(), "time limit of 1 s reached");
  const DWORD grandchild = static_cast<DWORD>(std::atol(got.output.c_str()));
  // Without a printed id atol gives 0, which OpenProcess refuses, and Ends would take that for an
  // ended process. This line keeps the test from passing that way.
  ASSERT_NE(grandchild, 0u) << got.output;
  EXPECT_TRUE(Ends(grandchild));
}

TEST(ProcessWindowsTest, WhatAChildLeftRunningWhenItEndedByItselfLivesOn) {
  // As adb's server outlives the adb call that started it.
  Captured got = Output(Child({"leave-grandchild"}));
  EXPECT_EQ(ErrorText(got.status), "");
  EXPECT_TRUE(StillRunsThenEnd(static_cast<DWORD>(std::atol(got.output.c_str()))));
}

TEST(ProcessWindowsTest, AStopEndsTheRunningChildAndItsChildren) {
  // A manual-reset event, not set at first. It stays set until someone resets it, which the stop
  // check below does before it answers; otherwise the next wait on it would return at once.
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(wake, nullptr);
  bool stop = false;
  // The handle fits an int because Windows handles have only 32 significant bits. `stop` stays
  // true once set, so Stopped() and the second Run below still see the stop.
  SetStopCheck(static_cast<int>(reinterpret_cast<intptr_t>(wake)), [&] {
    ::ResetEvent(wake);
    return stop;
  });
  Command command = Child({"grandchild"});
  command.check = [&]() -> Status {
    // The stop arrives while the child runs, as a console event would.
    stop = true;
    ::SetEvent(wake);
    return {};
  };
  Captured got = Output(command);
  EXPECT_EQ(ErrorText(got.status), "interrupted");
  EXPECT_TRUE(Stopped());
  EXPECT_EQ(ErrorText(process::Run(Child({"exit", "0"}))), "interrupted");  // refused at once
  // The check refers to `stop` and `wake`, so it has to be removed before the event is closed and
  // the locals are gone.
  ClearStopCheck();
  ::CloseHandle(wake);
  // The stop can come before the child has printed the id of its own child; then there is nothing
  // to look up.
  if (!got.output.empty()) {
    EXPECT_TRUE(Ends(static_cast<DWORD>(std::atol(got.output.c_str()))));
  }
}

TEST(ProcessWindowsTest, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "\"",
      "back\\slash",
      "trailing\\",
      "trailing space\\",
      "\\\\server\\share\\",
      "a\\\"b",
      "a\\\\\"b",
      "tab\there",
      "line\nfeed",
      "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb1",
      "C:\\Program Files\\x\\",
  };
  // The first word picks what the helper does; the rest is what it has to report back.
  std::vector<std::string> command{"args"};
  command.insert(command.end(), args.begin(), args.end());
  Captured got = Output(Child(command));
  EXPECT_EQ(ErrorText(got.status), "");
  std::string want;
  // The length in front makes the borders between arguments plain: "two words" becomes "9:two
  // words;" and an empty argument "0:;". Sizes count UTF-8 bytes, so an accented e counts as 2.
  for (const std::string& arg : args) want += std::to_string(arg.size()) + ":" + arg + ";";
  EXPECT_EQ(got.output, want);
}

TEST(ProcessWindowsTest, ArgumentsNoCommandLineCanCarryAreRefused) {
  // The explicit length of 8 keeps the NUL and what follows it in the string.
  Captured got = Output(Child({"args", std::string("nul\0byte", 8)}));
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(),
            std::string("fork/exec ") + TEST_CHILD + ": invalid argument");
  Captured bad = Output(Child({"args", "\xff"}));  // no UTF-8
  EXPECT_FALSE(bad.status);
}

}  // namespace
}  // namespace support::process
