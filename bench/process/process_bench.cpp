// Exercises the child-process layer for bench/process/run:
//   process_bench run N PROGRAM      N calls of Run(PROGRAM)
//   process_bench output N PROGRAM   N calls of Output(PROGRAM)
//   process_bench capture BYTES      Output of `head -c BYTES /dev/zero`
//   process_bench stream BYTES       Stream of the same into a counting Writer
// It checks every result and exits non-zero on the first failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/process/process.h"

namespace {

using support::process::Command;

class CountingWriter final : public support::Writer {
 public:
  support::Status Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  unsigned long long bytes = 0;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "process_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Fail("usage: process_bench MODE ARGS...");
  std::string mode = argv[1];
  unsigned long long n = std::strtoull(argv[2], nullptr, 10);
  if ((mode == "run" || mode == "output") && argc == 4) {
    Command command{argv[3], {}};
    for (unsigned long long i = 0; i < n; ++i) {
      support::Status status =
          mode == "run" ? support::process::Run(command) : support::process::Output(command).status;
      if (!status) return Fail(status.error().message());
    }
    return 0;
  }
  Command head{"head", {"-c", argv[2], "/dev/zero"}};
  if (mode == "capture") {
    support::process::Captured got = support::process::Output(head);
    if (!got.status) return Fail(got.status.error().message());
    if (got.output.size() != n) return Fail("short capture");
    return 0;
  }
  if (mode == "stream") {
    CountingWriter sink;
    support::Status status = support::process::Stream(head, sink);
    if (!status) return Fail(status.error().message());
    if (sink.bytes != n) return Fail("short stream");
    return 0;
  }
  return Fail("unknown mode " + mode);
}
