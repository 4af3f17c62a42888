// Runs a program on a pseudo-terminal of its own, as an investigator's
// terminal would:
//   pty_launcher PROGRAM ARG...
// What the program prints is copied to standard output. Once it contains
// the text of PTY_AFTER (an environment variable), the bytes of PTY_TYPE are
// typed on the terminal, once. Standard input is not read. Exits with the
// program's status, or 128 plus the signal that ended it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* after = std::getenv("PTY_AFTER");
  const char* type = std::getenv("PTY_TYPE");
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
  const char* name = ptsname(master);
  if (name == nullptr) return 2;
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    setsid();
    int slave = open(name, O_RDWR);
    if (slave < 0) _exit(127);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    unsetenv("PTY_AFTER");
    unsetenv("PTY_TYPE");
    execv(argv[1], argv + 1);
    _exit(127);
  }
  std::string seen;
  bool typed = after == nullptr || type == nullptr;
  for (;;) {
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program and its children closed the terminal
    (void)!write(1, buffer, static_cast<size_t>(n));
    if (!typed) {
      seen.append(buffer, static_cast<size_t>(n));
      if (seen.find(after) != std::string::npos) {
        (void)!write(master, type, std::strlen(type));
        typed = true;
      }
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 2;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
