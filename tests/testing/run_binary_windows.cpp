// RunBinary on Windows: CreateProcessW with only the child's pipe ends
// inheritable, a kill-on-close job object so that a time limit ends the
// program and everything it started, and one reader thread per stream.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "testing/run_binary.h"

namespace testing_support {

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// One argument as CommandLineToArgvW reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The environment block: this process's variables with `env` set or replaced.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::wstring, std::wstring> vars;  // by upper-case name, as Windows compares them
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring entry = e;
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      std::wstring key = entry.substr(0, eq);
      CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
      vars[key] = entry;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : env) {
    std::wstring key = Wide(name);
    CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    vars[key] = Wide(name) + L"=" + Wide(value);
  }
  std::wstring block;
  for (const auto& [key, entry] : vars) block += entry + L'\0';
  block += L'\0';
  return block;
}

}  // namespace

RunResult RunBinary(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write, in_read = nullptr, in_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    return result;
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  if (options.stdin_text.empty() && options.stdin_null && !options.keep_stdin_open) {
    in_read = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  } else {
    CreatePipe(&in_read, &in_write, &inherit, 0);
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  }

  // Only these three handles reach the child, whatever else is inheritable.
  HANDLE inherited[] = {in_read, out_write, err_write};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = err_write;
  startup.lpAttributeList = attributes;

  std::wstring line;
  AppendQuoted(line, Wide(program));
  for (const std::string& arg : args) AppendQuoted(line, Wide(arg));
  std::wstring env = EnvironmentBlock(options.env);
  std::wstring cwd = Wide(options.cwd);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                                          CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                                      env.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                      &startup.StartupInfo, &process);
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (in_read != nullptr && in_read != INVALID_HANDLE_VALUE) CloseHandle(in_read);
  if (!started) {
    for (HANDLE h : {out_read, err_read, in_write, job}) {
      if (h != nullptr) CloseHandle(h);
    }
    result.exit_status = 127;
    return result;
  }
  AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  std::mutex lock;
  size_t signals_sent = 0;
  size_t search_from = 0;  // each text is looked for after the one before it
  auto reader = [&](HANDLE from, std::string* sink, bool watch) {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> held(lock);
      sink->append(buffer, n);
      while (watch && signals_sent < options.signals.size()) {
        const SignalWhen& next = options.signals[signals_sent];
        size_t at = result.out.find(next.text, search_from);
        if (at == std::string::npos) break;
        search_from = at + next.text.size();
        // Windows has no signals: an interruption is a console control
        // event (Ctrl+Break, which a new process group receives).
        if (next.signal != 0) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId);
        ++signals_sent;
      }
    }
  };
  std::thread out_thread(reader, out_read, &result.out, true);
  std::thread err_thread(reader, err_read, &result.err, false);

  if (in_write != nullptr) {
    DWORD written = 0;
    if (!options.stdin_text.empty()) {
      WriteFile(in_write, options.stdin_text.data(), static_cast<DWORD>(options.stdin_text.size()),
                &written, nullptr);
    }
    if (!options.keep_stdin_open) {
      CloseHandle(in_write);
      in_write = nullptr;
    }
  }
  DWORD limit = options.timeout_ms > 0 ? static_cast<DWORD>(options.timeout_ms) : INFINITE;
  if (WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateJobObject(job, 128 + 9);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  // What the program started may still hold the pipes: end it with the job.
  if (result.timed_out || options.timeout_ms > 0) TerminateJobObject(job, 128 + 9);
  out_thread.join();
  err_thread.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exit_status = static_cast<int>(code);
  if (in_write != nullptr) CloseHandle(in_write);
  CloseHandle(out_read);
  CloseHandle(err_read);
  CloseHandle(process.hProcess);
  CloseHandle(job);
  return result;
}

}  // namespace testing_support
