// Host decoding speed of collector find output: reads a file of JSON lines,
// decodes it with the bridge's decoder several times and prints lines/second.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "adb/collector.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <lines.jsonl>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  constexpr int kRounds = 5;
  size_t records = 0;
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<tarnwick::adb::FileInfo> decoded = tarnwick::adb::DecodeFindOutput(text);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    records = decoded.size();
    best = std::min(best, took.count());  // the records are freed outside the timing
  }
  std::printf("%zu %.6f\n", records, best);
  return 0;
}
