// The Windows tests' adb.exe: a program under wine cannot start a Linux
// program and read its output, so this stand-in hands its invocation over a
// loopback TCP connection to tests/windows/adb_relay.py, which runs the
// simulator's adb on the Linux side and sends back what it printed.
//
// The port is in TARNWICK_WINADB_PORT. Protocol: "TWA1", then frames of one
// tag byte, a little-endian u32 length and the body. Client to server: 'C'
// the working folder, 'A' each argument (UTF-8), 'V' NAME=value for each
// TARNWICK_* and ANDROID_* variable, 'G' go; then 'I' standard input chunks
// and 'i' at its end. Server to client: 'O' standard output and 'E' standard
// error chunks, then 'X' the exit code (i32).
// winsock2.h must come before windows.h, so the two stand in blocks of their own.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

[[noreturn]] void Fail(const std::string& message) {
  std::string line = "adb stand-in: " + message + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
  ExitProcess(127);
}

bool SendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    int n = send(s, data, static_cast<int>(size > 65536 ? 65536 : size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(SOCKET s, char* data, size_t size) {
  while (size > 0) {
    int n = recv(s, data, static_cast<int>(size > 65536 ? 65536 : size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFrame(SOCKET s, char tag, std::string_view body) {
  char head[5] = {tag};
  uint32_t size = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return SendAll(s, head, sizeof head) && SendAll(s, body.data(), body.size());
}

bool WriteAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

DWORD WINAPI PumpInput(void* arg) {
  SOCKET s = *static_cast<SOCKET*>(arg);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::vector<char> buffer(65536);
  DWORD n = 0;
  while (in != nullptr && in != INVALID_HANDLE_VALUE &&
         ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
    if (!SendFrame(s, 'I', {buffer.data(), n})) return 0;
  }
  SendFrame(s, 'i', {});
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t port_text[16];
  DWORD got = GetEnvironmentVariableW(L"TARNWICK_WINADB_PORT", port_text, 16);
  if (got == 0 || got >= 16) Fail("TARNWICK_WINADB_PORT names no relay port");
  int port = _wtoi(port_text);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) Fail("no sockets");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) Fail("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail("no relay listens on 127.0.0.1:" + Utf8(port_text));
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);

  std::wstring cwd(32768, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  bool sent = SendAll(s, "TWA1", 4) && SendFrame(s, 'C', Utf8(cwd));
  for (int i = 1; i < argc && sent; ++i) sent = SendFrame(s, 'A', Utf8(argv[i]));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* entry = block; *entry != L'\0' && sent; entry += wcslen(entry) + 1) {
      std::wstring_view e(entry);
      bool ours = (e.starts_with(L"TARNWICK_") || e.starts_with(L"ANDROID_")) &&
                  !e.starts_with(L"TARNWICK_WINADB_PORT=");
      if (ours) sent = SendFrame(s, 'V', Utf8(e));
    }
    FreeEnvironmentStringsW(block);
  }
  if (!sent || !SendFrame(s, 'G', {})) Fail("the relay closed the connection");

  HANDLE input = CreateThread(nullptr, 0, PumpInput, &s, 0, nullptr);
  if (input != nullptr) CloseHandle(input);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  std::vector<char> body;
  for (;;) {
    unsigned char head[5];
    if (!RecvAll(s, reinterpret_cast<char*>(head), sizeof head)) {
      Fail("the relay closed the connection before the exit code");
    }
    uint32_t size = head[1] | (head[2] << 8) | (head[3] << 16) | (uint32_t{head[4]} << 24);
    body.resize(size);
    if (size > 0 && !RecvAll(s, body.data(), size)) Fail("the relay cut a frame short");
    if (head[0] == 'O') {
      // A reader that went away (a closed pipe) ends only this stream.
      WriteAll(out, body.data(), body.size());
    } else if (head[0] == 'E') {
      WriteAll(err, body.data(), body.size());
    } else if (head[0] == 'X' && size == 4) {
      int32_t code = static_cast<int32_t>(
          static_cast<unsigned char>(body[0]) | (static_cast<unsigned char>(body[1]) << 8) |
          (static_cast<unsigned char>(body[2]) << 16) |
          (static_cast<uint32_t>(static_cast<unsigned char>(body[3])) << 24));
      closesocket(s);
      ExitProcess(static_cast<UINT>(code));
    } else {
      Fail("the relay sent an unknown frame");
    }
  }
}
