// android-agent: the on-device collector. Start-up only; see cmd/root.h.
#include "cmd/root.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitized test builds may run under a /proc that is not the process's own
// (the phone simulator's), where the leak checker cannot stop the world and
// the sanitizer cannot even read its options from the environment.
extern "C" int __lsan_is_turned_off() {
  return 1;
}
#endif

int main(int argc, char** argv) {
  return collector::RunCommandLine(argc, argv);
}
