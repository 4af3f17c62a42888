// Writes an acquisition-shaped <UUID>.zip.age for bench/verify/run with the
// tool's own writer: a copy of a file (a backup, incompressible), a log
// (text), entries.sha256, acquisition.json and command.log, and the sidecar.
//
//   make_archive DIR UUID BINARY_FILE LOG_FILE
// DIR holds key.txt and receives <UUID>.zip.age and its .sha256.
#include <cstdio>
#include <string>

#include "acquisition/encrypted_zip_writer.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DIR UUID BINARY_FILE LOG_FILE\n", argv[0]);
    return 2;
  }
  auto writer = tarnwick::acquisition::NewEncryptedZipWriter(argv[2], argv[1]);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message().c_str());
    return 1;
  }
  tarnwick::acquisition::EncryptedZipWriter& w = **writer;
  const std::string record = std::string("{\n \"uuid\": \"") + argv[2] + "\"\n}";
  support::Status s = w.CreateFileFromPath("backup.ab", argv[3]);
  if (s) s = w.CreateFileFromPath("logs/logcat.txt", argv[4]);
  if (s) s = w.AddEntryDigests("entries.sha256");
  if (s) s = w.CreateFileFromString("acquisition.json", record);
  if (s) s = w.CreateFileFromString("command.log", "bench\n");
  support::Status closed = w.Close();
  if (!s || !closed) {
    std::fprintf(stderr, "%s\n", (!s ? s : closed).error().message().c_str());
    return 1;
  }
  return 0;
}
