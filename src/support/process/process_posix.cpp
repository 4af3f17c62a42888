// Child processes started with posix_spawn from an argument vector, with
// standard output read through one close-on-exec pipe.
#include "support/process/process.h"

#include "support/base/fd.h"
#include "support/process/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace support::process {
namespace {

using internal::g_stop;
using internal::kCaptureChunkBytes;
using internal::kReadChunkBytes;
using internal::kReapPollMs;
using internal::kStderrAfterExitBytes;
using internal::Limits;
using internal::StopAsked;
using internal::StoppedError;
using internal::StringSink;
using internal::WriterSink;

// Captures of this size and above ask for huge pages: touching fresh memory
// page by page is what dominates the cost of holding hundreds of megabytes.
constexpr size_t kHugePageBytes = 2 << 20;
// The pipe is widened to this size (when the system allows) so the child can
// run ahead of us instead of blocking every 64 KiB.
constexpr int kPipeBytes = 256 << 10;

// FileActions and SpawnAttr own the posix_spawn helper objects.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Our own process must survive a write into a pipe whose reader is gone (a
// sink that writes into a pipe, for instance); the error then comes back as
// EPIPE. Children get the default disposition back when they are spawned.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Error StartError(const Command& command, int errnum) {
  return Error::FromErrno("fork/exec " + command.program, errnum);
}

// Resolve finds the file to execute. A program holding a "/" is used as given;
// a bare name is looked up on PATH like execvp does, except that empty and
// relative PATH entries are skipped, so nothing is ever taken from the working
// directory without being asked for.
Result<std::string> Resolve(const Command& command) {
  const std::string& program = command.program;
  if (program.empty()) return std::unexpected(StartError(command, ENOENT));
  if (program.find('/') != std::string::npos) return program;

  std::string path_list;
  if (const char* env = std::getenv("PATH"); env != nullptr) {
    path_list = env;
  } else {
    // execvp's default search path when PATH is unset.
    path_list = "/bin:/usr/bin";
  }
  int last_error = ENOENT;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string_view dir(path_list.data() + start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;

    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Like execvp: a file that exists but cannot be executed is remembered,
    // and the search goes on.
    last_error = EACCES;
  }
  return std::unexpected(StartError(command, last_error));
}

// SignalName gives the lower-case signal names that error texts use.
std::string SignalName(int signal) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal > 0 && static_cast<size_t>(signal) < std::size(kNames)) {
    return std::string(kNames[signal]);
  }
  return fmt::format("signal {}", signal);
}

// Child is one started process; it is killed and reaped if nobody waited for it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      Kill();
      (void)Wait();
    }
  }

  void Kill() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }

  // TryReap reaps the child if it has ended, without blocking.
  bool TryReap() {
    if (reaped_) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    pid_ = -1;
    reaped_ = true;
    reaped_status_ =
        got < 0 ? Status(std::unexpected(Error::FromErrno("wait", errno))) : StatusFromWait(status);
    return true;
  }

  // Wait reaps the child and turns its end into a Status.
  Status Wait() {
    if (reaped_) return reaped_status_;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) return std::unexpected(Error::FromErrno("wait", errno));
    return StatusFromWait(status);
  }

 private:
  static Status StatusFromWait(int status) {
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      if (code == 0) return {};
      return std::unexpected(Errorf("exit status {}", code));
    }
    if (WIFSIGNALED(status)) {
      std::string text = "signal: " + SignalName(WTERMSIG(status));
      if (WCOREDUMP(status)) text += " (core dumped)";
      return std::unexpected(Error(std::move(text)));
    }
    return std::unexpected(Errorf("unexpected wait status {:#x}", status));
  }

  pid_t pid_;
  bool reaped_ = false;
  Status reaped_status_;
};

enum class StdoutMode { kPipe, kDiscard };

struct Started {
  std::unique_ptr<Child> child;
  Fd stdout_read;  // empty for StdoutMode::kDiscard
  Fd stderr_read;  // only for Stderr::kCapture
};

Result<Started> Start(const Command& command, StdoutMode stdout_mode, Stderr stderr_mode) {
  IgnoreSigpipe();
  // After a stop, the rest of the interrupted work fails fast instead of
  // starting new children.
  // A stop asked for while no child ran (its wake-up may already have been
  // consumed by another loop) is noticed here too.
  if (StopAsked()) return std::unexpected(StoppedError().error());
  Result<std::string> path = Resolve(command);
  if (!path) return std::unexpected(path.error());

  Fd read_end;
  Fd write_end;
  if (stdout_mode == StdoutMode::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    // Best effort: a smaller pipe only costs more context switches.
    (void)::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeBytes);
  }
  Fd err_read;
  Fd err_write;
  if (stderr_mode == Stderr::kCapture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
    err_read = Fd(fds[0]);
    err_write = Fd(fds[1]);
  }

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return std::unexpected(StartError(command, ENOMEM));
  auto* fa = actions.get();
  int rc = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    if (stdout_mode == StdoutMode::kPipe) {
      rc = posix_spawn_file_actions_adddup2(fa, write_end.get(), STDOUT_FILENO);
    } else {
      rc = posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
  }
  if (rc == 0) {
    if (stderr_mode == Stderr::kMergeWithStdout) {
      rc = posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO);
    } else if (stderr_mode == Stderr::kCapture) {
      rc = posix_spawn_file_actions_adddup2(fa, err_write.get(), STDERR_FILENO);
    } else {
      rc = posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  }
  // Our own descriptors are close-on-exec; this also keeps out any descriptor
  // that some other part of the process opened without that flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);

  sigset_t defaults;
  sigset_t empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return std::unexpected(StartError(command, rc));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (missing file, no permission)
  // through its return value, so start failures never look like exit codes.
  rc = posix_spawn(&pid, path->c_str(), fa, attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(StartError(command, rc));

  Started started{std::make_unique<Child>(pid), std::move(read_end), std::move(err_read)};
  return started;
}

// Drain reads the child's output to its end, handing every chunk to `consume`.
// It stops early, returning the error, when a read or `consume` fails.
template <typename Consume>
Status Drain(int fd, Consume&& consume) {
  for (;;) {
    Result<std::span<char>> buffer = consume.Buffer();
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    Result<size_t> n = ReadSome(fd, *buffer, "child output");
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    if (Status s = consume.Commit(*n); !s) return s;
  }
}

// Keeps the first kStderrHeadBytes of what is read from standard error.
class ErrorHead {
 public:
  explicit ErrorHead(std::string* head) : head_(head) {}
  // Reads once from `fd`; false at the end of the stream.
  Result<bool> ReadOnce(int fd) {
    Result<size_t> n = ReadSome(fd, scratch_, "child error output");
    if (!n) {
      if (n.error().kind() == ErrorKind::kWouldBlock) return true;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return false;
    if (head_ != nullptr && head_->size() < kStderrHeadBytes) {
      head_->append(scratch_, std::min(*n, kStderrHeadBytes - head_->size()));
    }
    return true;
  }

 private:
  std::string* head_;
  char scratch_[4096];
};

// Pump reads standard output (when piped) into `consume` and standard error
// (when captured) into `head`, both at once so the child never blocks on
// either pipe. It returns when standard output has ended and either standard
// error has ended too or the child has exited; early, with the error, when a
// read or `consume` fails.
template <typename Consume>
Status Pump(Started& started, const Limits& limits, Consume* consume, std::string* head) {
  int out_fd = started.stdout_read.get();
  int err_fd = started.stderr_read.get();
  const int stop_fd = g_stop.fd;
  ErrorHead error(head);
  for (;;) {
    if (err_fd < 0 && stop_fd < 0 && !limits.active()) {
      return out_fd >= 0 ? Drain(out_fd, *consume) : Status{};
    }
    // With both pipes done, Finish waits for the end (watching the stop too).
    if (out_fd < 0 && err_fd < 0) return {};
    pollfd fds[3];
    nfds_t count = 0;
    int out_at = -1;
    int err_at = -1;
    int stop_at = -1;
    if (out_fd >= 0) {
      out_at = static_cast<int>(count);
      fds[count++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_at = static_cast<int>(count);
      fds[count++] = {err_fd, POLLIN, 0};
    }
    if (stop_fd >= 0) {
      stop_at = static_cast<int>(count);
      fds[count++] = {stop_fd, POLLIN, 0};
    }
    int ready = ::poll(fds, count, limits.PollMs(out_fd >= 0 ? -1 : kReapPollMs));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("poll child output", errno));
    }
    if (stop_at >= 0 && fds[stop_at].revents != 0 && StopAsked()) return StoppedError();
    // Nothing to read: the time to look at the limits (what was ready is
    // read first, so a child cut at a limit keeps all it sent).
    if (ready == 0) {
      if (Status within = limits.Check(); !within) return within;
      if (out_fd >= 0) continue;
    }
    if (ready == 0 && err_fd >= 0 && out_fd < 0) {
      if (!started.child->TryReap()) continue;
      // The child is gone: take what it left in the pipe, then stop.
      (void)::fcntl(err_fd, F_SETFL, O_NONBLOCK);
      for (size_t taken = 0; taken < kStderrAfterExitBytes; taken += 4096) {
        Result<bool> more = error.ReadOnce(err_fd);
        if (!more || !*more) break;
        pollfd again{err_fd, POLLIN, 0};
        if (::poll(&again, 1, 0) <= 0) break;
      }
      return {};
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      Result<std::span<char>> buffer = consume->Buffer();
      if (!buffer) return std::unexpected(std::move(buffer.error()));
      Result<size_t> n = ReadSome(out_fd, *buffer, "child output");
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) out_fd = -1;
      if (*n > 0) {
        limits.Saw();
        if (Status s = consume->Commit(*n); !s) return s;
      }
    }
    if (err_at >= 0 && fds[err_at].revents != 0) {
      Result<bool> more = error.ReadOnce(err_fd);
      if (!more) return std::unexpected(more.error());
      if (!*more) err_fd = -1;
      if (*more) limits.Saw();
    }
    if (Status within = limits.Check(); !within) return within;
  }
}

// The memory of a capture: anonymous mappings.
}  // namespace

namespace internal {

Result<char*> AllocateChunk() {
  void* p = ::mmap(nullptr, kCaptureChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) return std::unexpected(Error::FromErrno("mmap", errno));
  return static_cast<char*>(p);
}

void ReleaseChunk(char* chunk) {
  ::munmap(chunk, kCaptureChunkBytes);
}

Error NoMemoryError() {
  return Error::FromErrno("mmap", ENOMEM);
}

void AdviseHugePages(char* data, size_t size) {
  if (size < kHugePageBytes) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  // Only a hint: without it the capture is slower, not wrong.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace internal

namespace {

// Finish reaps the child after draining. When draining failed the child is
// killed first (it may be blocked on a full pipe) and the drain error wins.
Status Finish(Started& started, const Limits& limits, Status drained) {
  started.stdout_read = Fd();
  started.stderr_read = Fd();
  if (!drained) started.child->Kill();
  // A child that closed its pipes may still run for a while; a stop or a
  // limit ends it.
  while (drained && (g_stop.fd >= 0 || limits.active()) && !started.child->TryReap()) {
    pollfd stop{g_stop.fd, POLLIN, 0};
    const nfds_t count = g_stop.fd >= 0 ? 1 : 0;
    if (::poll(&stop, count, limits.PollMs(kReapPollMs)) > 0 && StopAsked()) {
      started.child->Kill();
      drained = StoppedError();
    } else if (Status within = limits.Check(); !within) {
      started.child->Kill();
      drained = std::move(within);
    }
  }
  Status waited = started.child->Wait();
  if (!drained) return drained;
  return waited;
}

}  // namespace

Captured Output(const Command& command, Stderr stderr_mode) {
  Captured captured;
  Result<Started> started = Start(command, StdoutMode::kPipe, stderr_mode);
  if (!started) {
    captured.status = std::unexpected(started.error());
    return captured;
  }
  const Limits limits(command);
  StringSink sink(captured.output);
  Status drained = Pump(*started, limits, &sink, &captured.error_head);
  Status joined = sink.Finish();
  captured.status = Finish(*started, limits, std::move(drained));
  if (captured.status && !joined) captured.status = std::move(joined);
  return captured;
}

Status Stream(const Command& command, Writer& sink, Stderr stderr_mode, std::string* error_head) {
  Result<Started> started = Start(command, StdoutMode::kPipe, stderr_mode);
  if (!started) {
    // Refused by a stop: the sink gets nothing more than it had.
    if (g_stop.stopped) g_stop.stopped_stream = true;
    return std::unexpected(started.error());
  }
  const Limits limits(command);
  WriterSink writer(sink);
  Status drained = Pump(*started, limits, &writer, error_head);
  Status finished = Finish(*started, limits, std::move(drained));
  if (!finished && g_stop.stopped) g_stop.stopped_stream = true;
  return finished;
}

Status Run(const Command& command, std::string* error_head) {
  Result<Started> started = Start(command, StdoutMode::kDiscard,
                                  error_head != nullptr ? Stderr::kCapture : Stderr::kDiscard);
  if (!started) return std::unexpected(started.error());
  const Limits limits(command);
  // Standard output is not piped, so Pump never touches the sink.
  Status drained = Pump(*started, limits, static_cast<WriterSink*>(nullptr), error_head);
  return Finish(*started, limits, std::move(drained));
}

}  // namespace support::process
