// Exercises secure storage for bench/secure_storage/run:
//   secure_storage_bench generate DIR BYTES   an acquisition-like folder of about BYTES
//   secure_storage_bench store FOLDER PROGRAM_DIR UUID
//                                             StoreFolderSecurely on FOLDER
// The generated folder mixes incompressible (APK-like) and log-like text
// files whose sizes are spread evenly on a log scale from 512 B to 6 MiB,
// in nested sub-folders plus a few empty ones; files are 0400, as after
// hashing. Output is deterministic. Exits non-zero on the first failure.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "acquisition/secure_storage.h"

namespace {

// Bounds of the size draw in Generate. The last file can fall below the minimum, because its size
// is also capped by the bytes still wanted.
constexpr double kMinFileBytes = 512;
constexpr double kMaxFileBytes = 6 * 1024 * 1024;
constexpr int kFolders = 40;

class XorShift {
 public:
  // A state of zero would stay zero through every shift and xor; the added 1 gives seed 0 the
  // usable state 1.
  explicit XorShift(std::uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  std::uint64_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // is at least 0 and below 1.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  std::uint64_t x_;
};

// Spends one draw on eight bytes, lowest byte first by shifting, so the content doesn't depend on
// the host's byte order. For size 10 the second draw supplies only two bytes.
void FillRandom(XorShift& rng, std::string& out, size_t size) {
  out.resize(size);
  for (size_t i = 0; i < size; i += 8) {
    std::uint64_t v = rng.Next();
    for (size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
}

void FillText(XorShift& rng, std::string& out, size_t size) {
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
                                 "1234",
                                 "0x7f3a "};
  out.clear();
  while (out.size() < size) out += kWords[rng.Next() % std::size(kWords)];
  // The last word may overshoot, so the text is cut to the exact size, even in mid-word.
  out.resize(size);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "secure_storage_bench: %s\n", what.c_str());
  return 1;
}

// Needs a `dir` that doesn't exist yet, since mkdir fails on an existing one. Size, kind and
// content all draw from one generator, so changing the order or number of draws changes every
// later file.
int Generate(const std::string& dir, std::uint64_t total) {
  XorShift rng(7);
  std::string data;
  if (::mkdir(dir.c_str(), 0755) != 0) return Fail("cannot create " + dir);
  for (int f = 0; f < kFolders; ++f) {
    // The file loop below rebuilds these names from the folder number, so both expressions must
    // stay the same: 0 is apks0, 1 is logs1, 4 is apks4.
    std::string sub = dir + "/" + (f % 4 == 0 ? "apks" : "logs") + std::to_string(f);
    if (::mkdir(sub.c_str(), 0755) != 0) return Fail("cannot create " + sub);
    if (f % 10 == 0 && ::mkdir((sub + "/empty").c_str(), 0755) != 0) return Fail("mkdir");
  }
  std::uint64_t written = 0;
  int files = 0;
  while (written < total) {
    // Interpolates between the logarithms of the bounds: a draw of 0.5 gives their geometric mean,
    // about 56.8 kB.
    double log_size =
        std::log(kMinFileBytes) + rng.Unit() * (std::log(kMaxFileBytes) - std::log(kMinFileBytes));
    // The cap lets the last file pass `total` by at most one byte. The loop condition keeps the
    // unsigned subtraction from wrapping.
    auto size = static_cast<size_t>(std::min<double>(std::exp(log_size), total - written + 1));
    const bool random = rng.Next() % 2 == 0;
    random ? FillRandom(rng, data, size) : FillText(rng, data, size);
    // Deals files out in turn over 41 places: 0 to 39 are the sub-folders and 40 is `dir` itself,
    // so file 40 lands at the top and file 41 in apks0.
    const int folder = files % (kFolders + 1);
    std::string path = folder == kFolders ? dir
                                          : dir + "/" + (folder % 4 == 0 ? "apks" : "logs") +
                                                std::to_string(folder);
    path += "/file" + std::to_string(files) + (random ? ".apk" : ".txt");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    // Checked after close, so that a failed flush of buffered data counts too.
    if (!out || ::chmod(path.c_str(), 0400) != 0) return Fail("cannot write " + path);
    written += size;
    ++files;
  }
  std::printf("%d files, %llu bytes\n", files, static_cast<unsigned long long>(written));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return Generate(argv[2], std::stoull(argv[3]));
  if (mode == "store" && argc == 5) {
    // Filled by position, with the UUID ahead of the folder and the program directory, unlike the
    // command line's order.
    tarnwick::acquisition::SecureStorageRequest request{false, argv[4], argv[2], argv[3], nullptr};
    auto stored = tarnwick::acquisition::StoreFolderSecurely(request);
    if (!stored) return Fail(stored.error().message());
    return 0;
  }
  return Fail("usage: generate DIR BYTES | store FOLDER PROGRAM_DIR UUID");
}
