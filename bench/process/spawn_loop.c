/* The baseline: the least a program can do to start a child and wait for it. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  long n = atol(argv[1]);
  char* child_argv[] = {argv[2], NULL};
  for (long i = 0; i < n; ++i) {
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[2], NULL, NULL, child_argv, environ) != 0) return 1;
    if (waitpid(pid, &status, 0) != pid || status != 0) return 1;
  }
  return 0;
}
