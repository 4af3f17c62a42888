// Writes one entry through EncryptedZipWriter and prints the elapsed time and
// the peak resident set size, for bench/archive/run.
//
//   archive_bench DIR UUID --file PATH      the entry is a copy of PATH
//   archive_bench DIR UUID --generate BYTES the entry is BYTES of generated log text
// DIR holds key.txt and receives <UUID>.zip.age.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acquisition/encrypted_zip_writer.h"

namespace {

// Log-like text produced on the fly, never held whole.
class GeneratedText final : public support::Reader {
 public:
  explicit GeneratedText(std::uint64_t total) : total_(total) {
    static const char* kWords[] = {"ActivityManager: ",
                                   "Start proc ",
                                   "pid=",
                                   "uid 10123 ",
                                   "for service ",
                                   "com.android.",
                                   "I/",
                                   "W/",
                                   "\n",
                                   " ",
                                   "1234"};
    std::uint64_t x = 88172645463325252ull;
    while (block_.size() < (1u << 20)) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      block_ += kWords[x % (sizeof kWords / sizeof kWords[0])];
    }
  }
  support::Result<size_t> Read(std::span<char> buffer) override {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), total_ - done_));
    for (size_t i = 0; i < n;) {
      size_t at = static_cast<size_t>((done_ + i) % block_.size());
      size_t take = std::min(n - i, block_.size() - at);
      std::memcpy(buffer.data() + i, block_.data() + at, take);
      i += take;
    }
    done_ += n;
    return n;
  }

 private:
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::string block_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DIR UUID --file PATH | --generate BYTES\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto writer = tarnwick::acquisition::NewEncryptedZipWriter(argv[2], argv[1]);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message().c_str());
    return 1;
  }
  support::Status s;
  if (std::strcmp(argv[3], "--file") == 0) {
    s = (*writer)->CreateFileFromPath("input", argv[4]);
  } else {
    GeneratedText text(std::strtoull(argv[4], nullptr, 10));
    s = (*writer)->CreateFileFromReader("input", text);
  }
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
