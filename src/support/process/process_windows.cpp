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
#include "support/process/command_line.h"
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

// The pipes' buffers: the child can run ahead of us by this much.
constexpr DWORD kPipeBytes = 256 << 10;
// The exit code of a child (and each process it started) that was ended.
constexpr UINT kKilledExitCode = 1;

// The errno closest to a Win32 error: a child that cannot be started fails
// with the same words and kinds as on POSIX systems.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_EXE_MARKED_INVALID:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return E2BIG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

Error SystemError(std::string_view context, DWORD error) {
  return Error::FromWin32(context, error);
}

Error StartError(const Command& command, int errnum) {
  return Error::FromErrno("fork/exec " + command.program, errnum);
}

Error StartErrorWin(const Command& command, DWORD error) {
  return StartError(command, ErrnoOf(error));
}

// Owns one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

HANDLE StopHandle() {
  return g_stop.fd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(g_stop.fd)) : nullptr;
}

bool Signalled(HANDLE h) {
  return h != nullptr && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

DWORD WaitMs(int ms) {
  return ms < 0 ? INFINITE : static_cast<DWORD>(ms);
}

// Whether `path` names an existing file that is no folder.
bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsAbsoluteFolder(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') &&
         (dir[1] == L'\\' || dir[1] == L'/');
}

// Resolve finds the file to execute. A program holding a path separator or a
// drive is used as given; a bare name is looked up on PATH (with ".exe" added
// when it has no extension), skipping empty and relative PATH entries. The
// system's own search is never used: it looks in the working folder first.
Result<std::wstring> Resolve(const Command& command) {
  const std::string& program = command.program;
  if (program.empty()) return std::unexpected(StartError(command, ENOENT));
  Result<std::wstring> wide = WideFromUtf8(program, "program");
  if (!wide) return std::unexpected(StartError(command, EINVAL));
  if (wide->find_first_of(L"/\\:") != std::wstring::npos) return *wide;

  std::wstring path_list;
  if (DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); size > 0) {
    path_list.resize(size);
    DWORD got = ::GetEnvironmentVariableW(L"PATH", path_list.data(), size);
    path_list.resize(got < size ? got : 0);
  }
  const bool has_extension = wide->find(L'.') != std::wstring::npos;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(L';', start);
    if (end == std::wstring::npos) end = path_list.size();
    std::wstring_view dir(path_list.data() + start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty() || !IsAbsoluteFolder(dir)) continue;
    std::wstring candidate(dir);
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += *wide;
    if (IsFile(candidate)) return candidate;
    if (!has_extension && IsFile(candidate + L".exe")) return candidate + L".exe";
  }
  return std::unexpected(StartError(command, ENOENT));
}

// A pipe for one of the child's output streams: our end overlapped (so a
// wait can watch it with the rest), the child's end inheritable.
struct Pipe {
  Handle ours;
  Handle childs;
};

Result<Pipe> MakePipe(std::string_view name) {
  static std::atomic<unsigned> serial{0};
  const std::wstring path = L"\\\\.\\pipe\\tarnwick-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1));
  Pipe pipe;
  pipe.ours = Handle(::CreateNamedPipeW(
      path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      kPipeBytes, 0, nullptr));
  if (!pipe.ours) return std::unexpected(SystemError(name, ::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.childs = Handle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.childs) return std::unexpected(SystemError(name, ::GetLastError()));
  return pipe;
}

Result<Handle> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return std::unexpected(SystemError("NUL", ::GetLastError()));
  return nul;
}

std::string ExitText(DWORD code) {
  // The system's status codes (a crash, an unhandled Ctrl+C) read best in hex.
  if (code >= 0x80000000u) return fmt::format("exit status {:#x}", code);
  return fmt::format("exit status {}", code);
}

// Child is one started process and the job that holds it and all it starts;
// it is ended and waited for if nobody waited for it.
class Child {
 public:
  Child(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      Kill();
      (void)Wait();
    }
    // A child that ended by itself may have left a server behind (adb's):
    // it lives on, as it would on a POSIX system. An ended child's job took
    // everything with it already.
    if (job_ && !killed_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      (void)::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits);
    }
  }

  HANDLE process() const { return process_.get(); }

  // Ends the child and every process it started.
  void Kill() {
    if (reaped_ && killed_) return;
    killed_ = true;
    if (job_) (void)::TerminateJobObject(job_.get(), kKilledExitCode);
    if (!reaped_) (void)::TerminateProcess(process_.get(), kKilledExitCode);
  }

  bool TryReap() {
    if (reaped_) return true;
    if (!Signalled(process_.get())) return false;
    (void)Wait();
    return true;
  }

  // Waits for the child to end and turns its end into a Status.
  Status Wait() {
    if (reaped_) return reaped_status_;
    reaped_ = true;
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      reaped_status_ = std::unexpected(SystemError("wait", ::GetLastError()));
      return reaped_status_;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      reaped_status_ = std::unexpected(SystemError("wait", ::GetLastError()));
    } else if (code != 0) {
      reaped_status_ = std::unexpected(Error(ExitText(code)));
    }
    return reaped_status_;
  }

 private:
  Handle process_;
  Handle job_;
  bool reaped_ = false;
  bool killed_ = false;
  Status reaped_status_;
};

struct Started {
  std::unique_ptr<Child> child;
  Handle stdout_read;  // empty when standard output is discarded
  Handle stderr_read;  // set with Stderr::kCapture
};

enum class StdoutMode { kPipe, kDiscard };

// The attribute list that limits what the child inherits to its three
// standard handles (so children started at once from several threads never
// get each other's pipe ends).
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends everything in it when it is ended or its last handle is
// closed (our own end included).
Handle MakeJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return Handle();
  }
  return job;
}

Result<Started> Start(const Command& command, StdoutMode stdout_mode, Stderr stderr_mode) {
  // A stop asked for refuses every new child.
  if (StopAsked()) return std::unexpected(StoppedError().error());
  Result<std::wstring> path = Resolve(command);
  if (!path) return std::unexpected(path.error());
  // The program as found, so the child's own argv[0] names the file it is.
  Result<std::string> narrow_program = Utf8FromWide(*path, "program");
  Result<std::string> joined =
      narrow_program ? WindowsCommandLine(*narrow_program, command.args) : narrow_program;
  Result<std::wstring> line =
      joined ? WideFromUtf8(*joined, "command line") : std::unexpected(joined.error());
  if (!line) return std::unexpected(StartError(command, EINVAL));

  Result<Handle> input = OpenNul(GENERIC_READ);
  if (!input) return std::unexpected(input.error());
  Pipe out;
  Handle discarded;
  if (stdout_mode == StdoutMode::kPipe || stderr_mode == Stderr::kMergeWithStdout) {
    if (stdout_mode == StdoutMode::kPipe) {
      Result<Pipe> made = MakePipe("pipe");
      if (!made) return std::unexpected(made.error());
      out = std::move(*made);
    }
  }
  if (stdout_mode == StdoutMode::kDiscard || stderr_mode == Stderr::kDiscard) {
    Result<Handle> nul = OpenNul(GENERIC_WRITE);
    if (!nul) return std::unexpected(nul.error());
    discarded = std::move(*nul);
  }
  Pipe err;
  if (stderr_mode == Stderr::kCapture) {
    Result<Pipe> made = MakePipe("pipe");
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }
  const HANDLE child_out = stdout_mode == StdoutMode::kPipe ? out.childs.get() : discarded.get();
  HANDLE child_err = discarded.get();
  if (stderr_mode == Stderr::kMergeWithStdout) child_err = child_out;
  if (stderr_mode == Stderr::kCapture) child_err = err.childs.get();

  std::vector<HANDLE> inherited{input->get(), child_out};
  if (child_err != child_out) inherited.push_back(child_err);
  HandleList list(inherited);
  if (list.get() == nullptr) return std::unexpected(StartErrorWin(command, ::GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->get();
  startup.StartupInfo.hStdOutput = child_out;
  startup.StartupInfo.hStdError = child_err;
  startup.lpAttributeList = list.get();

  Handle job = MakeJob();
  PROCESS_INFORMATION info{};
  // Suspended until it is in its job, so nothing it starts escapes the job.
  // It shares our console, as a POSIX child shares the terminal's process
  // group: Ctrl+C reaches it too. (A console of its own would cost a console
  // host process, which under wine holds the pipes open as long as anything
  // the child started lives.)
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(path->c_str(), line->data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
    return std::unexpected(StartErrorWin(command, ::GetLastError()));
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Without a job (a system that cannot nest one in ours) only the child
  // itself can be ended.
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.Reset();
  (void)::ResumeThread(thread.get());

  return Started{std::make_unique<Child>(std::move(process), std::move(job)), std::move(out.ours),
                 std::move(err.ours)};
}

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
