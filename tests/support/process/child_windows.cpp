// The Windows counterpart of child.cpp: a small program for the child-process
// tests, each mode doing one thing that a test then observes.
//
//   stdin            prints "NUL" when standard input is the NUL device
//   out-err          writes "out\n" to stdout, "err\n" to stderr, "out2\n" to stdout
//   spew BYTES       writes BYTES bytes of the pattern byte(i % 251) to stdout
//   forever          writes to stdout until it is ended
//   silent           prints nothing and never ends
//   exit CODE [TEXT] writes TEXT to stdout, then exits with CODE
//   err-spew BYTES   writes "\nfirst\n" and BYTES more bytes to stderr, "done\n"
//                    to stdout, exits 1
//   orphan-stderr    leaves a process behind that holds stderr open (its pid
//                    printed on stdout), writes "bye\n" to stderr, exits 0
//   grandchild       starts a process that would outlive it (its pid on
//                    stdout), then never ends
//   leave-grandchild starts a process that would outlive it (its pid on
//                    stdout), then exits 0
//   args ...         prints each argument as the system's command line splits
//                    it: its UTF-8 length, ':', the text, ';'
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

bool WriteAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, data, static_cast<DWORD>(size < (1u << 20) ? size : (1u << 20)), &n,
                     nullptr) ||
        n == 0) {
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

HANDLE Out() {
  return ::GetStdHandle(STD_OUTPUT_HANDLE);
}

HANDLE Err() {
  return ::GetStdHandle(STD_ERROR_HANDLE);
}

bool WriteText(HANDLE h, const std::string& text) {
  return WriteAll(h, text.data(), text.size());
}

std::string Narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<size_t>(size) : 1, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// Starts this program again in mode "silent", with `inherited` as its
// standard error (null: nothing inherited); returns its process id. Only the
// handles named are inherited, as the layer under test does.
DWORD StartSilent(HANDLE inherited) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" silent";
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::string storage;
  HANDLE handles[2] = {};
  // Also kept from it where a system ignores the list.
  ::SetHandleInformation(Out(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(Err(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(::GetStdHandle(STD_INPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
  if (inherited != nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handles[0] =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    ::DuplicateHandle(::GetCurrentProcess(), inherited, ::GetCurrentProcess(), &handles[1], 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    ::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size);
    ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                handles, sizeof handles, nullptr, nullptr);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles[0];
    startup.StartupInfo.hStdOutput = handles[0];
    startup.StartupInfo.hStdError = handles[1];
  }
  // Some systems hand a console child the parent's standard handles
  // whatever it is told: for the moment of the start, they are NUL.
  const HANDLE saved[3] = {::GetStdHandle(STD_INPUT_HANDLE), Out(), Err()};
  HANDLE nul =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ::SetStdHandle(STD_INPUT_HANDLE, nul);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nul);
  if (inherited == nullptr) ::SetStdHandle(STD_ERROR_HANDLE, nul);
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, inherited != nullptr,
                                        inherited != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0,
                                        nullptr, nullptr, &startup.StartupInfo, &info);
  ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  if (!started) return 0;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

int Spew(unsigned long long bytes) {
  std::string block(251 * 256, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  while (bytes > 0) {
    size_t n = bytes < block.size() ? static_cast<size_t>(bytes) : block.size();
    if (!WriteAll(Out(), block.data(), n)) return 1;
    bytes -= n;
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (wide == nullptr || argc < 2) return 100;
  std::string mode = Narrow(wide[1]);
  std::string arg2 = argc > 2 ? Narrow(wide[2]) : "";
  if (mode == "stdin") {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char byte;
    DWORD n = 1;
    // NUL is a character device that gives nothing.
    const bool nul =
        ::GetFileType(in) == FILE_TYPE_CHAR && ::ReadFile(in, &byte, 1, &n, nullptr) && n == 0;
    return WriteText(Out(), nul ? "NUL" : "other") ? 0 : 1;
  }
  if (mode == "out-err") {
    bool ok = WriteText(Out(), "out\n") && WriteText(Err(), "err\n") && WriteText(Out(), "out2\n");
    return ok ? 0 : 1;
  }
  if (mode == "spew" && argc == 3) return Spew(std::strtoull(arg2.c_str(), nullptr, 10));
  if (mode == "forever") {
    std::string block(65536, 'x');
    while (WriteAll(Out(), block.data(), block.size())) {
    }
    return 1;
  }
  if (mode == "silent") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "exit" && (argc == 3 || argc == 4)) {
    if (argc == 4 && !WriteText(Out(), Narrow(wide[3]))) return 1;
    return std::atoi(arg2.c_str());
  }
  if (mode == "err-spew" && argc == 3) {
    unsigned long long bytes = std::strtoull(arg2.c_str(), nullptr, 10);
    if (!WriteText(Err(), "\nfirst\n")) return 2;
    std::string block(65536, 'e');
    while (bytes > 0) {
      size_t n = bytes < block.size() ? static_cast<size_t>(bytes) : block.size();
      if (!WriteAll(Err(), block.data(), n)) return 2;
      bytes -= n;
    }
    return WriteText(Out(), "done\n") ? 1 : 2;
  }
  if (mode == "orphan-stderr") {
    DWORD pid = StartSilent(Err());
    if (pid == 0) return 3;
    bool ok = WriteText(Out(), std::to_string(pid)) && WriteText(Err(), "bye\n");
    return ok ? 0 : 1;
  }
  if (mode == "grandchild" || mode == "leave-grandchild") {
    DWORD pid = StartSilent(nullptr);
    if (pid == 0 || !WriteText(Out(), std::to_string(pid))) return 3;
    if (mode == "grandchild") ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "args") {
    std::string out;
    for (int i = 2; i < argc; ++i) {
      std::string text = Narrow(wide[i]);
      out += std::to_string(text.size()) + ":" + text + ";";
    }
    return WriteText(Out(), out) ? 0 : 1;
  }
  return 100;
}
