// Runs HashFiles once over the folder named by the only argument, for
// bench/hash_manifest/run. The console log is kept to warnings and above.
#include <cstdio>

#include "acquisition/hash_manifest.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hash_manifest_bench FOLDER\n");
    return 2;
  }
  tarnwick::log::Get().SetLogLevel(tarnwick::log::WARNING);
  support::Status status =
      tarnwick::acquisition::HashFiles(argv[1], tarnwick::acquisition::StorageMode::kNormal);
  if (!status) {
    std::fprintf(stderr, "hash_manifest_bench: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
