// The simulated phone of a test: profile, state, environment and logs.
#include "testing/sim_phone.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/digest/sha256.h"
#include "testing/environment.h"
#include "testing/temp_dir.h"

#ifndef _WIN32
// The real adb's helper is started with execve, which takes an explicit environment; passing this
// one hands it whatever this process has set at that moment.
extern char** environ;
#endif

namespace testing_support {

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
const std::string kRealPhoneHelper = TARNWICK_SOURCE_DIR "/tests/testing/real_phone.py";
constexpr auto kRealPhoneStartTimeout = std::chrono::seconds(300);

// The first adb on PATH that is not the stand-in (as realadb.find_real_adb).
std::optional<std::string> FindRealAdb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::error_code ec;
  const fs::path stand_in = fs::canonical(kSimulatorAdb, ec);
  size_t start = 0;
  // The bound is inclusive so that an empty last entry still counts. "/a::/b" gives "/a", then an
  // empty entry (start and end both 3), then "/b"; an empty entry means the current folder, as in
  // a shell.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate =
        fs::path(start == end ? "." : dirs.substr(start, end - start)) / "adb";
    start = end + 1;
    if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) continue;
    if (fs::canonical(candidate, ec) == stand_in) continue;
    return candidate.string();
  }
  return std::nullopt;
}
#endif

}  // namespace

std::string ProfilePath(const std::string& name) {
  // The leading slash is tested on its own because on Windows a path such as "/x" has no drive and
  // is_absolute() says no to it.
  return name.starts_with("/") || fs::path(name).is_absolute()
             ? name
             : TARNWICK_SOURCE_DIR "/tests/simulator/profiles/" + name;
}

SimPhone::SimPhone(fs::path dir, const std::string& profile, const PhoneFiles& files, Adb adb)
    : dir_(std::move(dir)), adb_(adb), adb_path_(kSimulatorAdb) {
  fs::create_directories(dir_);
  UseProfile(profile, files);
}

SimPhone::~SimPhone() {
  if (attached_) {
    for (const auto& [name, value] : saved_env_) SetEnv(name, value);
  }
  StopRealPhone();
}

// The n-th phone of the folder: "state", "state1", "state2", ...
std::string SimPhone::Numbered(const std::string& name) const {
  return profiles_ <= 1 ? name : name + std::to_string(profiles_ - 1);
}

void SimPhone::UseProfile(const std::string& profile, const PhoneFiles& files) {
  // Counted before anything is named, since Numbered() reads it: the first phone sees 1 and gets
  // "state", the second sees 2 and gets "state1".
  ++profiles_;
  if (profile.starts_with("{")) {
    const fs::path folder = dir_ / Numbered("profile");
    fs::create_directories(folder / "root");
    for (const auto& [phone_path, content] : files) {
      // The leading slash must go: joining an absolute path would discard the folder in front of
      // it. "/sdcard/a.txt" lands in root/sdcard/a.txt. An empty phone path makes substr throw.
      const fs::path host = folder / "root" / phone_path.substr(1);
      fs::create_directories(host.parent_path());
      WriteFile(host, content);
    }
    profile_ = (folder / "profile.json").string();
    WriteFile(profile_, profile);
  } else {
    EXPECT_TRUE(files.empty()) << "phone files go with a profile of the test's own";
    profile_ = ProfilePath(profile);
  }
  state_ = dir_ / Numbered("state");
  // state_ and profile_ have to be set by now, as both are passed to the helper. The old phone is
  // stopped first because starting a new one overwrites helper_ and helper_stdin_, the only hold
  // on the old process.
  if (adb_ == Adb::kReal) {
    StopRealPhone();
    StartRealPhone();
  }
  if (attached_) SetEnvironment();
}

void SimPhone::SetEnvironment() {
  for (const auto& [name, value] : ChildEnv()) {
    // A variable is saved only once. After UseProfile the environment already holds this phone's
    // own values, and saving those would make the destructor restore them instead of the test's.
    const bool saved = std::any_of(saved_env_.begin(), saved_env_.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (!saved) {
      const char* old = std::getenv(name.c_str());
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    SetEnv(name, value);
  }
}

Environment SimPhone::ChildEnv() const {
  Environment env = real_env_;
  if (adb_ == Adb::kStandIn) {
    env = {{"PATH", kSimulatorPath},
           {"TARNWICK_SIM_PROFILE", profile_},
           {"TARNWICK_SIM_STATE", state_.string()},
           {"TARNWICK_SIM_LOG", LogPath().string()}};
  }
#ifndef _WIN32
  // The simulator is python started again by every adb call: its compiled
  // modules are kept in the build folder (never beside the sources),
  // whatever the environment says about writing them.
  env.emplace_back("PYTHONDONTWRITEBYTECODE", "");
  env.emplace_back("PYTHONPYCACHEPREFIX", TARNWICK_BINARY_DIR "/pycache");
#endif
  return env;
}

tarnwick::adb::ADB SimPhone::Client(const std::optional<std::string>& serial) const {
  tarnwick::adb::ADB client;
  client.ExePath = adb_path_;
  // An empty `serial` that is given still replaces the phone's own; only nullopt falls back to it.
  client.Serial = serial.value_or(serial_);
  return client;
}

void SimPhone::Attach() {
  attached_ = true;
  SetEnvironment();
}

std::vector<AdbCall> SimPhone::Calls() const {
  return ReadAdbLog(LogPath());
}

std::vector<Argv> SimPhone::Argvs() const {
  return ReadAdbCalls(LogPath());
}

void SimPhone::ForgetCalls() {
  std::error_code ignored;
  fs::remove(LogPath(), ignored);
}

std::vector<std::string> SimPhone::OpenedServices() const {
  std::vector<std::string> services;
  simdjson::dom::parser parser;
  // The folder is that of the current phone, so services opened on a phone since replaced by
  // UseProfile are not listed.
  const std::string text = ReadFile(dir_ / Numbered("real") / "adbd.jsonl");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    simdjson::dom::element event;
    std::string_view kind, service;
    if (line.empty()) continue;
    // The simdjson calls return an error code, zero for success, so the chain stops at the first
    // failure and the event is looked up only in a line that parsed.
    if (parser.parse(line.data(), line.size()).get(event) || event["event"].get(kind)) {
      ADD_FAILURE() << "not an event of the phone's log: " << line;
      continue;
    }
    // `service` points into the parser's buffer, which the next parse overwrites; emplace_back
    // makes a string of its own from it.
    if (kind == "open" && !event["service"].get(service)) services.emplace_back(service);
  }
  return services;
}

fs::path SimPhone::PhoneFile(const std::string& phone_path, const std::string& serial) const {
  // With serial "S1", "/sdcard/a" becomes state/phones/S1/sdcard/a.
  return state_ / "phones" / serial / phone_path.substr(1);
}

#ifdef _WIN32
std::optional<std::string> SimPhone::RealAdbMissing() {
  return "the real adb is a Linux program, which a Windows program under wine cannot start and "
         "read";
}

void SimPhone::StartRealPhone() {
  ADD_FAILURE() << *RealAdbMissing();
}

void SimPhone::StopRealPhone() {}
#else
std::optional<std::string> SimPhone::RealAdbMissing() {
  if (!FindRealAdb()) return "no real adb on PATH";
  return std::nullopt;
}

// The helper keeps the phone while its standard input is open; its first line
// says where the phone is or why there is none.
void SimPhone::StartRealPhone() {
  const std::string folder = (dir_ / Numbered("real")).string();
  int in[2], out[2];
  // Close-on-exec keeps in[1] out of the helper and of other programs started meanwhile. A copy
  // held elsewhere would keep the helper's standard input open after StopRealPhone closes ours,
  // and its wait would not end. dup2 clears the flag on the child's descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  fs::create_directories(folder);
  const std::string errors = folder + "/helper.err";
  std::vector<std::string> args = {"/usr/bin/python3", kRealPhoneHelper, folder, profile_,
                                   state_.string()};
  // The pointers refer to the strings in `args`, which must stay unchanged until execve; the null
  // pointer ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // Standard error goes to a file, so it cannot mix with the answer on standard output and can
    // be quoted when the start fails.
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The child's pipe ends are closed in this process by now. Were out[1] still open here, a helper
  // that dies without answering would not show as end of file below.
  helper_ = pid;
  helper_stdin_ = in[1];
  // The helper gives up on its own long before this (RealPhone's start
  // timeout); the deadline only ends a helper that hangs.
  const auto deadline = std::chrono::steady_clock::now() + kRealPhoneStartTimeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready = {out[0], POLLIN, 0};
    // Once the time is up poll is skipped and 0 stands for a timeout, because a negative timeout
    // would make poll wait forever. An interrupted poll goes round again with the time left
    // recomputed from the fixed deadline.
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      ::kill(helper_, SIGKILL);
      // This text is not JSON, so the parse below fails and reports it as the reason;
      // StopRealPhone there also collects the killed process.
      line = "no answer from " + kRealPhoneHelper;
      break;
    }
    char c;
    // One byte per read, so that each read follows a poll that found something and the deadline
    // holds even for a line arriving in pieces.
    const ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::close(out[0]);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view adb, address, error;
  simdjson::dom::object env;
  if (parser.parse(line).get(doc) || doc["adb"].get(adb) || doc["address"].get(address) ||
      doc["env"].get(env)) {
    std::string reason = line;
    // A helper that refuses answers with an object holding "error"; without one, the raw line is
    // shown.
    if (!parser.parse(line).get(doc) && !doc["error"].get(error)) reason = error;
    ADD_FAILURE() << "the phone behind the real adb did not start: " << reason << "\n"
                  << ReadFile(errors);
    StopRealPhone();
    return;
  }
  adb_path_ = std::string(adb);
  serial_ = std::string(address);
  // Cleared first so that no variable of a replaced phone survives into ChildEnv().
  real_env_.clear();
  for (auto [key, value] : env) {
    std::string_view text;
    if (!value.get(text)) real_env_.emplace_back(std::string(key), std::string(text));
  }
}

void SimPhone::StopRealPhone() {
  if (helper_ < 0) return;
  ::close(helper_stdin_);  // the helper ends the adb server and the phone
  int status = 0;
  while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
  }
  helper_ = -1;
  helper_stdin_ = -1;
}
#endif

std::string StreamContent(size_t size) {
  constexpr size_t kChunk = 1 << 20;
  std::string base;
  base.reserve(kChunk);
  // 1048576 / 32 = 32768 rounds, each adding the 32 bytes of the SHA-256 of the round's number
  // written in decimal.
  for (size_t j = 0; j < kChunk / 32; ++j) {
    support::digest::Sha256 hasher;
    hasher.Update(std::to_string(j));
    const std::string hex = hasher.HexDigest().value();
    for (size_t h = 0; h < hex.size(); h += 2) {
      base += static_cast<char>(std::stoi(hex.substr(h, 2), nullptr, 16));
    }
  }
  std::string out;
  out.reserve(size);
  for (uint64_t i = 0; out.size() < size; ++i) {
    std::string chunk = base;
    for (int b = 0; b < 8; ++b) {
      // The chunk's index replaces its first 8 bytes, highest byte first, so no two chunks are
      // equal: chunk 258 starts with six zero bytes, then 1 and 2.
      chunk[static_cast<size_t>(b)] = static_cast<char>(i >> (56 - 8 * b));
    }
    // The last chunk is cut to fit: for 2.5 MiB the third one gives 512 KiB.
    out.append(chunk, 0, std::min(kChunk, size - out.size()));
  }
  return out;
}

}  // namespace testing_support
