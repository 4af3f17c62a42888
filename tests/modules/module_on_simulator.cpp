#include "module_on_simulator.h"

#include <stdlib.h>

#include <filesystem>

#include <simdjson.h>

#include "support/base/strings.h"

namespace tarnwick::modules {

using testing_support::ReadFile;

namespace {
const std::string kSimulator = TARNWICK_SOURCE_DIR "/tests/simulator";
}

void ModuleOnSimulator::SetUp() {
  std::filesystem::create_directories(dir_ / "acquisition");
  acquisition_.StoragePath = dir_ / "acquisition";
  acquisition_.TmpDir = "/data/local/tmp/";
  acquisition_.SdCard = "/sdcard/";
  setenv("TARNWICK_SIM_LOG", (dir_ / "adb.log").c_str(), 1);
  UseProfile("pixel.json");
  adb::ADB client;
  client.ExePath = kSimulator + "/bin/adb";
  adb::SetClient(client);
  auto closed = log::Get().EnableWriterLog(log::DEBUG, &log_);
  ASSERT_TRUE(closed.has_value());
  close_log_ = *closed;
}

void ModuleOnSimulator::TearDown() {
  close_log_();
  for (const char* name : {"TARNWICK_SIM_STATE", "TARNWICK_SIM_LOG", "TARNWICK_SIM_PROFILE"}) {
    unsetenv(name);
  }
}

void ModuleOnSimulator::UseProfile(const std::string& name_or_json) {
  std::string profile = kSimulator + "/profiles/" + name_or_json;
  if (name_or_json.starts_with("{")) {
    profile = dir_ / ("profile" + std::to_string(profiles_) + ".json");
    testing_support::WriteFile(profile, name_or_json);
  }
  setenv("TARNWICK_SIM_PROFILE", profile.c_str(), 1);
  setenv("TARNWICK_SIM_STATE", (dir_ / ("state" + std::to_string(profiles_++))).c_str(), 1);
}

support::Status ModuleOnSimulator::Run(Module& module, bool fast) {
  if (auto stored = module.InitStorage(acquisition_.StoragePath); !stored) return stored;
  return module.Run(acquisition_, fast);
}

std::string ModuleOnSimulator::Output(const std::string& name) const {
  return ReadFile(std::filesystem::path(acquisition_.StoragePath) / name);
}

std::vector<std::string> ModuleOnSimulator::LogLines() const {
  std::vector<std::string> lines;
  for (std::string_view line : support::Split(log_.text(), "\n")) {
    const size_t label = line.find(" [");
    if (label != std::string_view::npos) lines.emplace_back(line.substr(label + 1));
  }
  return lines;
}

std::vector<std::vector<std::string>> ModuleOnSimulator::AdbCalls() const {
  std::vector<std::vector<std::string>> calls;
  simdjson::dom::parser parser;
  const std::string log = ReadFile(dir_ / "adb.log");
  for (std::string_view line : support::Split(log, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> argv;
    for (simdjson::dom::element word : parser.parse(line.data(), line.size())["argv"].get_array()) {
      argv.emplace_back(std::string_view(word));
    }
    calls.push_back(std::move(argv));
  }
  return calls;
}

}  // namespace tarnwick::modules
