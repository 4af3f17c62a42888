// Moves one file for bench/move/run:
//   move_bench FROM TO [copy_file_range|read_write]
// MoveFileByCopy from FROM to TO, starting with the named way (the default is
// the tool's own order). Prints nothing; exits non-zero with the error.
#include <cstdio>
#include <string>

#include "support/paths/move.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: move_bench FROM TO [copy_file_range|read_write]\n");
    return 2;
  }
  if (argc == 4) {
    const std::string way = argv[3];
    if (way == "copy_file_range") {
      support::paths::SetFirstCopyWayForTesting(support::paths::CopyWay::kCopyFileRange);
    } else if (way == "read_write") {
      support::paths::SetFirstCopyWayForTesting(support::paths::CopyWay::kReadWrite);
    } else {
      std::fprintf(stderr, "move_bench: unknown way %s\n", way.c_str());
      return 2;
    }
  }
  if (auto moved = support::paths::MoveFileByCopy(argv[1], argv[2]); !moved) {
    std::fprintf(stderr, "move_bench: %s\n", moved.error().message().c_str());
    return 1;
  }
  return 0;
}
