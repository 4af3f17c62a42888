// The files module against a simulated phone, one listing method per run:
//   files_bench <adb> <collector|findfull|findsimple> <acquisition folder>
// runs the module in this process and prints one line
//   <records> <host CPU seconds> <peak RSS MiB> <files.json bytes>
// where the CPU time and the peak RSS are this process's own (the simulated
// adb children are not counted).
//   files_bench --write <files.json> <folder>
// reads a files.json back and times turning its records into files.json
// again and storing it: "<records> <bytes> <encode s> <store s> <encode CPU s>
// <store CPU s>" (the listing writes its text out as it grows, so the encode
// time holds most of the writing too; the store is the last part and the
// flush to stable storage).
//   files_bench --collector <records> <folder>
// decodes <records> made-up collector find lines, fed in pieces as adb hands
// them over, into the module's listing and stores files.json in <folder>:
// "<records> <files.json bytes> <CPU s> <wall s> <peak RSS MiB> <lines bytes> <MB/s>"
// (the making of the lines is taken off both times; MB/s is files.json's
// bytes over the whole wall time, decoding included).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "acquisition/folder_store.h"
#include "adb/adb.h"
#include "adb/collector.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/files.h"
#include "modules/module.h"
#include "modules/modules.h"
#include "modules/output.h"

namespace {

using namespace tarnwick;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ListPhone(const std::string& adb_path, const std::string& method, const std::string& folder) {
  adb::ADB client;
  client.ExePath = adb_path;
  log::Get().LogLevel = log::WARNING;  // keep the figures readable
  adb::Phone phone(client);
  phone.SetFactsForTesting("arm64-v8a", "/data/local/tmp/", "/sdcard/");
  acquisition::FolderStore store(folder, phone);
  if (method == "collector") {
    auto collector = adb::GetCollector(client, phone.TmpDir(), "arm64-v8a");
    if (!collector) {
      std::fprintf(stderr, "no collector: %s\n", collector.error().message().c_str());
      return 1;
    }
    phone.SetCollectorForTesting(std::make_unique<adb::Collector>(*collector));
  }
  // Without a collector the phone's find decides between the two find forms;
  // the profile given to the simulator decides that.
  const std::string_view chosen = modules::MethodName(modules::ChooseListingMethod(phone));
  if (chosen != method) {
    std::fprintf(stderr, "the phone gives method %.*s, not %s\n", int(chosen.size()), chosen.data(),
                 method.c_str());
    return 1;
  }
  const double cpu_before = CpuSeconds();
  std::unique_ptr<modules::Module> files = modules::NewFiles();
  modules::RunContext context{.phone = phone, .store = store};
  if (auto ok = files->InitStorage(store); !ok) return 1;
  if (auto ok = files->Run(context); !ok) {
    std::fprintf(stderr, "files: %s\n", ok.error().message().c_str());
    return 1;
  }
  const double cpu = CpuSeconds() - cpu_before;
  const double peak = PeakRssMiB();  // before files.json is read back below
  const std::string json = ReadAll(folder + "/files.json");
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  size_t records = 0;
  simdjson::dom::element doc = parser.parse(padded);
  if (!doc.is_null()) records = simdjson::dom::array(doc).size();
  std::printf("%zu %.3f %.1f %zu\n", records, cpu, peak, json.size());
  return 0;
}

int WriteBack(const std::string& json_path, const std::string& folder) {
  std::vector<adb::FileInfo> records;
  {
    const std::string json = ReadAll(json_path);
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    for (simdjson::dom::element item : parser.parse(padded).get_array()) {
      auto record = adb::DecodeFileInfo(simdjson::to_string(item));
      if (record) records.push_back(std::move(*record));
    }
  }
  adb::ADB client;
  adb::Phone phone(client);
  acquisition::FolderStore folder_store(folder, phone);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  modules::FileList list(folder_store, "files.json");
  for (const adb::FileInfo& record : records) list.Add(record);
  const double cpu_encoded = CpuSeconds();
  const auto encoded = std::chrono::steady_clock::now();
  if (auto stored = list.Finish(); !stored) return 1;
  const double cpu_stored = CpuSeconds();
  const auto stored = std::chrono::steady_clock::now();
  const std::chrono::duration<double> encode = encoded - start, store = stored - encoded;
  const auto bytes = std::filesystem::file_size(folder + "/files.json");
  std::printf("%zu %ju %.3f %.3f %.3f %.3f\n", records.size(), std::uintmax_t(bytes),
              encode.count(), store.count(), cpu_encoded - cpu_start, cpu_stored - cpu_encoded);
  return 0;
}

// One collector find line as the collector prints it; paths are unique.
void AppendCollectorLine(std::string& text, size_t i) {
  fmt::format_to(
      std::back_inserter(text),
      "{{\"path\":\"/data/media/0/Bench/d{:03}/sub{:02}/IMG_{:07}.jpg\",\"size\":{},"
      "\"mode\":\"-rw-rw----\",\"user_id\":10123,\"user_name\":\"u0_a123\","
      "\"group_id\":1023,\"group_name\":\"media_rw\",\"changed_time\":{},"
      "\"modified_time\":{},\"access_time\":{},\"error\":\"\","
      "\"context\":\"u:object_r:media_rw_data_file:s0\",\"mime_type\":\"image/jpeg\"}}\n",
      i % 1000, i % 37, i, 1000 + i * 7, 1700000000 + i, 1700000000 + i / 2, 1700000000 + i / 3);
}

// Hands `records` lines to `write` in pieces of about what one read from
// adb's pipe gives, made as they go so the bench holds no whole listing.
template <typename Write>
void FeedCollectorLines(size_t records, Write&& write) {
  constexpr size_t kPiece = 65536;
  std::string piece;
  piece.reserve(kPiece + 1024);
  for (size_t i = 0; i < records; ++i) {
    AppendCollectorLine(piece, i);
    if (piece.size() >= kPiece) {
      write(std::string_view(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) write(std::string_view(piece));
}

int CollectorListing(size_t records, const std::string& folder) {
  // The lines' making is timed alone first and taken off the figures.
  const double make_start = CpuSeconds();
  size_t made = 0;
  FeedCollectorLines(records, [&](std::string_view piece) { made += piece.size(); });
  const double make_cpu = CpuSeconds() - make_start;

  adb::ADB client;
  adb::Phone phone(client);
  acquisition::FolderStore store(folder, phone);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  modules::FileList list(store, "files.json");
  {
    // One folder, as the module lists it.
    adb::FindLineDecoder decoder([&](const adb::FileInfo& record) { list.Add(record); });
    list.Mark();
    FeedCollectorLines(records, [&](std::string_view piece) { (void)decoder.Write(piece); });
    decoder.Finish();
  }
  if (auto kept = list.Keep(); !kept) return 1;
  if (auto stored = list.Finish(); !stored) return 1;
  const double cpu = CpuSeconds() - cpu_start - make_cpu;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const auto bytes = std::filesystem::file_size(folder + "/files.json");
  const double seconds = wall.count() - make_cpu;
  std::printf("%zu %ju %.3f %.3f %.1f %zu %.0f\n", list.size(), std::uintmax_t(bytes), cpu, seconds,
              PeakRssMiB(), made, double(bytes) / 1e6 / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--collector") {
    return CollectorListing(std::stoul(argv[2]), argv[3]);
  }
  if (argc == 4 && std::string(argv[1]) == "--write") return WriteBack(argv[2], argv[3]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <adb> <collector|findfull|findsimple> <folder>\n", argv[0]);
    return 2;
  }
  return ListPhone(argv[1], argv[2], argv[3]);
}
