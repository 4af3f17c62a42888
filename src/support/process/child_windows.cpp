// Starting a child on Windows: CreateProcessW from an argument vector quoted
// for CommandLineToArgvW, suspended until it is in a kill-on-close job of
// its own, with only its three standard handles inherited.
#include "support/process/child_windows.h"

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

namespace support::process::win {

using internal::g_stop;
using internal::StopAsked;
using internal::StoppedError;
// The pipes' buffers: the child can run ahead of us by this much.
constexpr DWORD kPipeBytes = 256 << 10;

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
}  // namespace support::process::win
