// A phone simulator of the test's own: a profile written into the test's
// folder, the simulator's state and invocation log beside it, and the
// environment set so that an ADB client (or the tarnwick executable) run by
// the test talks to it. Also the content of the simulator's generated
// streams (tests/simulator/adbsim/streams.py), so a test can check what
// arrived.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <openssl/sha.h>

#include "testing/temp_dir.h"

namespace testing_support {

inline const std::string kSimulatorAdb = TARNWICK_SOURCE_DIR "/tests/simulator/bin/adb";

class SimPhone {
 public:
  // The phone lives in `dir`. `profile_json`: the whole profile (its "root" is "root"); `files`:
  // phone path and content of files to place in the phone's root.
  SimPhone(const std::filesystem::path& dir, const std::string& profile_json,
           const std::vector<std::pair<std::string, std::string>>& files = {})
      : dir_(dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "profile" / "root");
    for (const auto& [phone_path, content] : files) {
      fs::path host = dir_ / "profile" / "root" / phone_path.substr(1);
      fs::create_directories(host.parent_path());
      WriteFile(host, content);
    }
    WriteFile(dir_ / "profile" / "profile.json", profile_json);
    setenv("TARNWICK_SIM_PROFILE", (dir_ / "profile" / "profile.json").c_str(), 1);
    setenv("TARNWICK_SIM_STATE", (dir_ / "state").c_str(), 1);
    setenv("TARNWICK_SIM_LOG", (dir_ / "adb.log").c_str(), 1);
  }
  ~SimPhone() {
    for (const char* name : {"TARNWICK_SIM_PROFILE", "TARNWICK_SIM_STATE", "TARNWICK_SIM_LOG"}) {
      unsetenv(name);
    }
  }
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;

  // The simulator's invocation log: one JSON line per adb run.
  std::string Log() const { return ReadFile(dir_ / "adb.log"); }
  // The host path of a file in the phone's working copy.
  std::filesystem::path PhoneFile(const std::string& phone_path, const std::string& serial) const {
    return dir_ / "state" / "phones" / serial / phone_path.substr(1);
  }

 private:
  std::filesystem::path dir_;
};

// The content of a generated stream of `size` bytes (see streams.py).
inline std::string StreamContent(size_t size) {
  constexpr size_t kChunk = 1 << 20;
  std::string base;
  base.reserve(kChunk);
  for (size_t j = 0; j < kChunk / 32; ++j) {
    std::string n = std::to_string(j);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(n.data()), n.size(), digest);
    base.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  std::string out;
  out.reserve(size);
  for (uint64_t i = 0; out.size() < size; ++i) {
    std::string chunk = base;
    for (int b = 0; b < 8; ++b)
      chunk[static_cast<size_t>(b)] = static_cast<char>(i >> (56 - 8 * b));
    out.append(chunk, 0, std::min(kChunk, size - out.size()));
  }
  return out;
}

}  // namespace testing_support
