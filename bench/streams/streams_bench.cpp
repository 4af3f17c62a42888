// Streams one child's standard output through StreamingPuller::PullToWriter
// into an entry of the encrypted archive, the way a backup or a large APK
// travels in a streaming acquisition, and prints the elapsed time and the
// peak resident set size, for bench/streams/run.
//
//   streams_bench DIR UUID ADB REMOTE [SERIAL]
// DIR holds key.txt and receives <UUID>.zip.age; ADB is run as
// `ADB [-s SERIAL] exec-out cat REMOTE` (the run script's stand-in prints a
// host file; the real adb reads it from the simulated phone's device side).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "acquisition/encrypted_zip_writer.h"
#include "adb/streaming_puller.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s DIR UUID ADB REMOTE [SERIAL]\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto writer = tarnwick::acquisition::NewEncryptedZipWriter(argv[2], argv[1]);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message().c_str());
    return 1;
  }
  tarnwick::adb::ADB client;
  client.ExePath = argv[3];
  client.Serial = argc == 6 ? argv[5] : "";
  tarnwick::adb::StreamingPuller puller(client, 104857600);
  auto entry = (*writer)->CreateFile("backup.ab");
  support::Status s = entry ? puller.PullToWriter(argv[4], **entry)
                            : support::Status(std::unexpected(entry.error()));
  support::Status closed = (*writer)->Close();
  if (!s || !closed) {
    std::fprintf(stderr, "%s\n", (!s ? s : closed).error().message().c_str());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.3f peak_rss_kib %ld\n", seconds, usage.ru_maxrss);
  return 0;
}
