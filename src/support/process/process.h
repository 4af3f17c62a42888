// Child processes: a program and an argument vector, never a shell.
//
// Every child gets /dev/null as standard input and the parent's working
// directory and environment. Standard output is captured into memory or
// streamed into a Writer as it arrives; standard error is discarded, merged
// into standard output, or read through a pipe of its own of which only the
// first kStderrHeadBytes are kept (the rest is read and dropped, so a chatty
// child neither blocks nor costs memory). Every descriptor
// the layer opens is close-on-exec, every child is reaped, interrupted system
// calls are retried, and a child runs as long as it likes unless its
// command sets limits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"
#include "support/base/io.h"

namespace support::process {

struct Command {
  std::string program;            // run as given: a path, or a name looked up on PATH
  std::vector<std::string> args;  // argv[1..]
  // When above zero, the child is killed once it has run this long and the
  // call fails with ErrorKind::kLimitReached, naming the limit.
  std::chrono::milliseconds time_limit{0};
  // When set, asked at least every kLimitCheckInterval while the child runs: a failure
  // kills the child and is the call's result (a size limit on what the child
  // writes elsewhere, for instance).
  std::function<Status()> check = nullptr;
  // When above zero, the child is killed once it has printed nothing (on
  // standard output or standard error, when either is read) for this long,
  // and the call fails with ErrorKind::kNoOutput, naming the time.
  std::chrono::milliseconds idle_limit{0};
};

inline constexpr std::chrono::milliseconds kLimitCheckInterval{200};

// The error of a child that reached its time limit.
Error TimeLimitError(std::chrono::milliseconds limit);
// The error of a child that stayed silent for its idle limit.
Error IdleLimitError(std::chrono::milliseconds limit);

enum class Stderr { kDiscard, kMergeWithStdout, kCapture };

// How much of standard error Stderr::kCapture keeps.
inline constexpr size_t kStderrHeadBytes = 4096;

// What a captured child printed, and how it ended. `status` fails, saying
// the exit status or the signal's name, when the child did not exit 0, and
// with the system error, naming the program, when it could not be started.
// `output` holds what was captured also when `status` failed.
struct Captured {
  std::string output;
  std::string error_head;  // the start of standard error, with Stderr::kCapture
  Status status;
};

// Output runs the command to its end and captures its standard output.
Captured Output(const Command& command, Stderr stderr_mode = Stderr::kDiscard);

// Stream runs the command to its end, writing its standard output into `sink`
// as it arrives. When the sink fails the child is killed and reaped, and the
// sink's error is returned; otherwise the child's status as for Output.
// With Stderr::kCapture the start of standard error goes to `error_head`.
Status Stream(const Command& command, Writer& sink, Stderr stderr_mode = Stderr::kDiscard,
              std::string* error_head = nullptr);

// Run runs the command with standard output discarded, and standard error
// too unless `error_head` is given to receive its start.
Status Run(const Command& command, std::string* error_head = nullptr);

// Stopping children from outside (an interrupted run). While a stop check is
// installed, every wait of this layer also polls `fd`, a descriptor that
// turns readable when a stop may have been asked for (a signal watch's, for
// instance). When it does and `should_stop` answers true, the running child
// is killed and reaped and the call fails with kStoppedMessage; from then on
// until the check is cleared every call fails so at once, without starting a
// child. `should_stop` must consume what made `fd` readable, or the waits
// would spin. Install and clear from the thread that runs the children.
inline constexpr std::string_view kStoppedMessage = "interrupted";
void SetStopCheck(int fd, std::function<bool()> should_stop);
void ClearStopCheck();
// Whether the installed check has stopped the calls of this layer, and
// whether it stopped a Stream call, running or about to start (its sink then
// holds only what had arrived).
bool Stopped();
bool StoppedAStream();
// For the program's other waits (a menu waiting for its answer), which end
// as the children do: the installed check's descriptor, or -1 without one,
// and whether the check asks for a stop now (consulting it, as the waits do).
int StopFd();
bool StopRequested();

}  // namespace support::process
