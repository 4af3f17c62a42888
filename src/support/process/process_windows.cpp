// Child processes on Windows: CreateProcessW from an argument vector quoted
// for CommandLineToArgvW, each child in a job object of its own (so a stop or
// a limit ends it and everything it started), its output read through
// overlapped named pipes so one wait watches the pipes, the stop check, the
// child and the limits at once.
#include "support/process/process.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base/utf16.h"
#include "support/process/child_windows.h"
#include "support/process/process_internal.h"

namespace support::process {
namespace {

using internal::g_stop;
using internal::kCaptureChunkBytes;
using internal::kStderrAfterExitBytes;
using internal::Limits;
using internal::StopAsked;
using internal::StoppedError;
using internal::StringSink;
using internal::WriterSink;

using win::Handle;
using win::Signalled;
using win::Started;
using win::StdoutMode;
using win::StopHandle;
using win::SystemError;
using win::WaitMs;

// One overlapped read at a time from our end of a pipe.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, std::string_view name) : pipe_(pipe), name_(name) {
    if (pipe_ != nullptr) event_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  ~PipeReader() { Cancel(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool open() const { return pipe_ != nullptr && !ended_; }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }
  bool ready() const { return pending_ && Signalled(event_.get()); }

  // Starts a read into `buffer`, which must stay valid until it completes.
  Status Begin(std::span<char> buffer) {
    if (!event_) return std::unexpected(SystemError(name_, ERROR_NOT_ENOUGH_MEMORY));
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    const DWORD size = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
    if (::ReadFile(pipe_, buffer.data(), size, nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return {};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) {
      ended_ = true;
      return {};
    }
    return std::unexpected(SystemError(name_, error));
  }

  // What the completed read gave: 0 at the end of the stream (then !open()).
  Result<size_t> Complete() {
    pending_ = false;
    DWORD got = 0;
    if (!::GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) {
        ended_ = true;
        return 0;
      }
      return std::unexpected(SystemError(name_, error));
    }
    return static_cast<size_t>(got);
  }

  void Cancel() {
    if (!pending_) return;
    (void)::CancelIoEx(pipe_, &overlapped_);
    DWORD got = 0;
    (void)::GetOverlappedResult(pipe_, &overlapped_, &got, TRUE);
    pending_ = false;
  }

 private:
  HANDLE pipe_;
  std::string_view name_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool ended_ = false;
};

// Keeps the first kStderrHeadBytes of what is read from standard error.
class ErrorHead {
 public:
  explicit ErrorHead(std::string* head) : head_(head) {}
  std::span<char> buffer() { return scratch_; }
  void Took(size_t n) {
    if (head_ != nullptr && head_->size() < kStderrHeadBytes) {
      head_->append(scratch_, std::min(n, kStderrHeadBytes - head_->size()));
    }
  }

 private:
  std::string* head_;
  char scratch_[4096];
};

// Pump reads standard output (when piped) into `consume` and standard error
// (when captured) into `head`, both at once so the child never blocks on
// either pipe. It returns when standard output has ended and either standard
// error has ended too or the child has exited; early, with the error, when a
// read or `consume` fails, a limit is reached or a stop is asked for.
template <typename Consume>
Status Pump(Started& started, const Limits& limits, Consume* consume, std::string* head) {
  PipeReader out(started.stdout_read.get(), "child output");
  PipeReader err(started.stderr_read.get(), "child error output");
  const HANDLE stop = StopHandle();
  ErrorHead error(head);
  size_t after_exit = 0;
  for (;;) {
    if (out.open() && !out.pending()) {
      Result<std::span<char>> buffer = consume->Buffer();
      if (!buffer) return std::unexpected(std::move(buffer.error()));
      if (Status s = out.Begin(*buffer); !s) return s;
    }
    if (err.open() && !err.pending()) {
      if (Status s = err.Begin(error.buffer()); !s) return s;
    }
    if (!out.open() && !err.open()) return {};
    // With standard output done, the child's end also ends the wait: a
    // process it left behind may hold standard error open long after.
    const bool watch_child = !out.open();
    HANDLE handles[4];
    DWORD count = 0;
    if (out.pending()) handles[count++] = out.event();
    if (err.pending()) handles[count++] = err.event();
    if (stop != nullptr) handles[count++] = stop;
    if (watch_child) handles[count++] = started.child->process();
    const DWORD woke = ::WaitForMultipleObjects(count, handles, FALSE, WaitMs(limits.PollMs(-1)));
    if (woke == WAIT_FAILED)
      return std::unexpected(SystemError("poll child output", ::GetLastError()));
    if (Signalled(stop) && StopAsked()) return StoppedError();
    // What was ready is read first, so a child cut at a limit keeps all it sent.
    bool read_any = false;
    if (out.ready()) {
      read_any = true;
      Result<size_t> n = out.Complete();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n > 0) {
        limits.Saw();
        if (Status s = consume->Commit(*n); !s) return s;
      }
    }
    if (err.ready()) {
      read_any = true;
      Result<size_t> n = err.Complete();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n > 0) {
        limits.Saw();
        error.Took(*n);
        if (watch_child && started.child->TryReap()) after_exit += *n;
      }
    }
    if (watch_child && !read_any && started.child->TryReap()) {
      // The child is gone and standard error is quiet: what it left in the
      // pipe was taken above; a process holding the pipe is not waited for.
      return {};
    }
    if (after_exit >= kStderrAfterExitBytes) return {};
    if (Status within = limits.Check(); !within) return within;
  }
}

// Finish waits for the child after draining. When draining failed the child
// is ended first (it may be blocked on a full pipe) and the drain error wins.
Status Finish(Started& started, const Limits& limits, Status drained) {
  started.stdout_read.Reset();
  started.stderr_read.Reset();
  if (!drained) started.child->Kill();
  // A child that closed its pipes may still run for a while; a stop or a
  // limit ends it.
  const HANDLE stop = StopHandle();
  while (drained && (stop != nullptr || limits.active()) && !started.child->TryReap()) {
    HANDLE handles[2] = {started.child->process(), stop};
    const DWORD count = stop != nullptr ? 2 : 1;
    (void)::WaitForMultipleObjects(count, handles, FALSE, WaitMs(limits.PollMs(-1)));
    if (Signalled(stop) && StopAsked()) {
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

namespace internal {

Result<char*> AllocateChunk() {
  void* p = ::VirtualAlloc(nullptr, kCaptureChunkBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return std::unexpected(SystemError("VirtualAlloc", ::GetLastError()));
  return static_cast<char*>(p);
}

void ReleaseChunk(char* chunk) {
  (void)::VirtualFree(chunk, 0, MEM_RELEASE);
}

Error NoMemoryError() {
  return SystemError("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY);
}

void AdviseHugePages(char*, size_t) {
  // Large pages need a privilege a console program does not have.
}

}  // namespace internal

Captured Output(const Command& command, Stderr stderr_mode) {
  Captured captured;
  Result<Started> started = win::Start(command, StdoutMode::kPipe, stderr_mode);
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
  Result<Started> started = win::Start(command, StdoutMode::kPipe, stderr_mode);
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
  Result<Started> started = win::Start(command, StdoutMode::kDiscard,
                                       error_head != nullptr ? Stderr::kCapture : Stderr::kDiscard);
  if (!started) return std::unexpected(started.error());
  const Limits limits(command);
  // Standard output is not piped, so Pump never touches the sink.
  Status drained = Pump(*started, limits, static_cast<WriterSink*>(nullptr), error_head);
  return Finish(*started, limits, std::move(drained));
}

}  // namespace support::process
