// android-agent: the on-device collector. Start-up only; see cmd/root.h.
#include "cmd/root.h"

int main(int argc, char** argv) {
  return collector::RunCommandLine(argc, argv);
}
