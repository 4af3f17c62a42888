// A small program for the child-process tests: each mode does one thing that a
// test then observes from the parent side.
//
//   fds             prints the numbers of its open descriptors, space separated
//   stdin           prints where descriptor 0 points
//   sigpipe         prints "default" or "ignored" for its SIGPIPE disposition
//   out-err         writes "out\n" to stdout, "err\n" to stderr, "out2\n" to stdout
//   spew BYTES      writes BYTES bytes of the pattern byte(i % 251) to stdout
//   forever         writes to stdout until it is killed
//   exit CODE [TEXT] writes TEXT to stdout, then exits with CODE
//   signal NUMBER   kills itself with signal NUMBER (no core file)
//   err-spew BYTES  writes "\nfirst\n" and BYTES more bytes to stderr, "done\n"
//                   to stdout, exits 1
//   orphan-stderr   leaves a process behind that holds stderr open (its pid
//                   printed on stdout), writes "bye\n" to stderr, exits 0
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteText(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}

int ListFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  std::string out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // The descriptor of the listing itself is not one the child inherited.
    if (std::atoi(e->d_name) == dirfd(dir)) continue;
    if (!out.empty()) out += ' ';
    out += e->d_name;
  }
  closedir(dir);
  return WriteText(1, out) ? 0 : 1;
}

int Spew(unsigned long long bytes) {
  std::string block(251 * 256, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  while (bytes > 0) {
    size_t n = bytes < block.size() ? static_cast<size_t>(bytes) : block.size();
    if (!WriteAll(1, block.data(), n)) return 1;
    bytes -= n;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string mode = argv[1];
  if (mode == "fds") return ListFds();
  if (mode == "stdin") {
    char target[256] = {};
    ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
    return n > 0 && WriteText(1, target) ? 0 : 1;
  }
  if (mode == "sigpipe") {
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    return WriteText(1, current.sa_handler == SIG_IGN ? "ignored" : "default") ? 0 : 1;
  }
  if (mode == "out-err") {
    bool ok = WriteText(1, "out\n") && WriteText(2, "err\n") && WriteText(1, "out2\n");
    return ok ? 0 : 1;
  }
  if (mode == "spew" && argc == 3) return Spew(std::strtoull(argv[2], nullptr, 10));
  if (mode == "head-then-wait") {
    // A reader of a file that never ends: what there is, then a wait for more.
    if (!WriteText(1, "head\n")) return 1;
    for (;;) ::pause();
  }
  if (mode == "forever") {
    std::string block(65536, 'x');
    while (WriteAll(1, block.data(), block.size())) {
    }
    return 1;
  }
  if (mode == "exit" && (argc == 3 || argc == 4)) {
    if (argc == 4 && !WriteText(1, argv[3])) return 1;
    return std::atoi(argv[2]);
  }
  if (mode == "err-spew" && argc == 3) {
    unsigned long long bytes = std::strtoull(argv[2], nullptr, 10);
    if (!WriteText(2, "\nfirst\n")) return 2;
    std::string block(65536, 'e');
    while (bytes > 0) {
      size_t n = bytes < block.size() ? static_cast<size_t>(bytes) : block.size();
      if (!WriteAll(2, block.data(), n)) return 2;
      bytes -= n;
    }
    return WriteText(1, "done\n") ? 1 : 2;
  }
  if (mode == "orphan-stderr") {
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      close(1);
      sleep(30);
      _exit(0);
    }
    bool ok = WriteText(1, std::to_string(pid)) && WriteText(2, "bye\n");
    return ok ? 0 : 1;
  }
  if (mode == "signal" && argc == 3) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    int sig = std::atoi(argv[2]);
    signal(sig, SIG_DFL);
    raise(sig);
    return 101;
  }
  return 100;
}
