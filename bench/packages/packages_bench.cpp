// Driver for the packages benchmark; bench/packages/run sets up the phone and
// times it. Runs the packages module once against the simulator (the menus
// read their answers from standard input) and prints, on one line:
//   wall=<s> self_cpu=<s> children_cpu=<s> packages=<n>
// self_cpu is this process's own user and system time: listing, parsing,
// naming, certificate checks and packages.json, without the adb children.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "acquisition/folder_store.h"
#include "adb/adb.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/module.h"
#include "modules/modules.h"

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[2]) != "normal" && std::string(argv[2]) != "fast")) {
    std::fprintf(stderr, "usage: %s ADB normal|fast ACQUISITION_FOLDER\n", argv[0]);
    return 2;
  }
  tarnwick::adb::ADB client;
  client.ExePath = argv[1];
  tarnwick::log::Get().SetLogLevel(tarnwick::log::ERROR);
  // As in a real run, every message also goes to command.log.
  std::filesystem::create_directories(argv[3]);
  (void)tarnwick::log::Get().EnableFileLog(tarnwick::log::DEBUG,
                                           std::string(argv[3]) + "/command.log");

  tarnwick::adb::Phone phone(client);
  tarnwick::acquisition::FolderStore store(argv[3], phone);
  tarnwick::modules::RunContext context{
      .phone = phone, .store = store, .fast = std::string(argv[2]) == "fast"};
  auto module = tarnwick::modules::NewPackages();
  if (auto s = module->InitStorage(store); !s) {
    std::fprintf(stderr, "InitStorage: %s\n", s.error().message().c_str());
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  auto status = module->Run(context);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status) {
    std::fprintf(stderr, "Run: %s\n", status.error().message().c_str());
    return 1;
  }
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("wall=%.3f self_cpu=%.3f children_cpu=%.3f\n", wall,
              Seconds(self.ru_utime) + Seconds(self.ru_stime),
              Seconds(children.ru_utime) + Seconds(children.ru_stime));
  return 0;
}
