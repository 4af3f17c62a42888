// apk_verify_range FILE [MIN [MAX]]: verifies one APK for a platform range and
// prints "OK" or "FAIL <error>" (exit 0 or 1). A developer tool for
// scripts/apk-peer-check, which compares the verdicts with apksigner's.
#include <cstdio>
#include <cstdlib>

#include "apk/apk_verifier.h"
#include "support/files/mapped_file.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: apk_verify_range FILE [MIN [MAX]]\n", stderr);
    return 2;
  }
  auto file = support::files::MappedFile::Open(argv[1]);
  if (!file) {
    std::printf("FAIL %s\n", file.error().message().c_str());
    return 1;
  }
  int min = argc > 2 ? std::atoi(argv[2]) : -1;
  int max = argc > 3 ? std::atoi(argv[3]) : tarnwick::apk::kMaxSdkVersion;
  auto status = tarnwick::apk::VerifyApk(file->bytes(), min, max);
  if (!status) {
    std::printf("FAIL %s\n", status.error().message().c_str());
    return 1;
  }
  std::puts("OK");
  return 0;
}
