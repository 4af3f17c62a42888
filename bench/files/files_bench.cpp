// The files module against a simulated phone, one listing method per run:
//   files_bench <adb> <collector|findfull|findsimple> <acquisition folder>
// runs the module in this process and prints one line
//   <records> <host CPU seconds> <peak RSS MiB> <files.json bytes>
// where the CPU time and the peak RSS are this process's own (the simulated
// adb children are not counted).
//   files_bench --write <files.json> <folder>
// reads a files.json back and times turning its records into files.json
// again and storing it: "<records> <bytes> <encode s> <store s> <encode CPU s>
// <store CPU s>" (the store includes the flush to stable storage).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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
  adb::SetClient(client);
  log::Get().LogLevel = log::WARNING;  // keep the figures readable
  adb::Phone phone(adb::Client());
  phone.SetFactsForTesting("arm64-v8a", "/data/local/tmp/", "/sdcard/");
  acquisition::FolderStore store(folder, phone);
  if (method == "collector") {
    auto collector = adb::GetCollector(adb::Client(), phone.TmpDir(), "arm64-v8a");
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
  modules::FileList list;
  for (const adb::FileInfo& record : records) list.Add(record);
  auto json = list.TakeJson();
  if (!json) return 1;
  const double cpu_encoded = CpuSeconds();
  const auto encoded = std::chrono::steady_clock::now();
  if (auto stored = modules::saveJsonToAcquisition(folder_store, "files.json", &*json); !stored)
    return 1;
  const double cpu_stored = CpuSeconds();
  const auto stored = std::chrono::steady_clock::now();
  const std::chrono::duration<double> encode = encoded - start, store = stored - encoded;
  std::printf("%zu %zu %.3f %.3f %.3f %.3f\n", records.size(), json->size(), encode.count(),
              store.count(), cpu_encoded - cpu_start, cpu_stored - cpu_encoded);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write") return WriteBack(argv[2], argv[3]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <adb> <collector|findfull|findsimple> <folder>\n", argv[0]);
    return 2;
  }
  return ListPhone(argv[1], argv[2], argv[3]);
}
