// Whole runs made once and shared by the cases that look at them.
#include "testing/shared_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "testing/digest.h"
#include "testing/simulated_run.h"
#include "testing/temp_dir.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long a case waits for a run another one makes: a whole run's limit,
// and some more for a machine under load.
constexpr auto kWaitLimit = std::chrono::milliseconds(kRunTimeoutMs) + std::chrono::minutes(2);

// The folder of this process's runs when no ctest pass gives one: removed
// when the process ends, unless a test failed.
class ProcessFolder {
 public:
  ProcessFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "tarnwick-shared-%08x", static_cast<unsigned>(random()));
      std::error_code error;
      const fs::path made = fs::temp_directory_path() / name;
      if (fs::create_directory(made, error)) path_ = made;
    }
    if (path_.empty()) std::abort();
  }
  ~ProcessFolder() {
    if (::testing::UnitTest::GetInstance()->Failed()) {
      std::fprintf(stderr, "shared runs kept: %s\n", path_.string().c_str());
      return;
    }
    TempDir::Remove(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& Root() {
  static const fs::path root = [] {
    const char* given = std::getenv("TARNWICK_TEST_SHARED_RUNS");
    if (given == nullptr || *given == '\0') {
      static ProcessFolder folder;
      return folder.path();
    }
    fs::create_directories(given);
    return fs::path(given);
  }();
  return root;
}

// A text without line feeds or control bytes, so that each field of a
// description is one unambiguous line.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Describe(const RunSpec& spec) {
  const RunOptions& o = spec.options;
  std::string text = "profile: " + Escaped(spec.profile) + "\n";
  text += std::string("streaming: ") + (spec.streaming ? "yes" : "no") + "\n";
  for (const std::string& arg : spec.args) text += "arg: " + Escaped(arg) + "\n";
  text += "stdin: " + Escaped(o.stdin_text) + "\n";
  text += std::string("stdin null: ") + (o.stdin_null ? "yes" : "no") + "\n";
  text += std::string("stdin kept open: ") + (o.keep_stdin_open ? "yes" : "no") + "\n";
  for (const SignalWhen& s : o.signals) {
    text += "signal " + std::to_string(s.signal) + " when: " + Escaped(s.text) + "\n";
  }
  for (const auto& [name, value] : o.env) text += "env: " + Escaped(name + "=" + value) + "\n";
  return text;
}

bool Finished(const fs::path& dir) {
  return fs::exists(dir / "result" / "status");
}

RunResult Load(const fs::path& dir) {
  RunResult r;
  r.out = ReadFile(dir / "result" / "out");
  r.err = ReadFile(dir / "result" / "err");
  int timed_out = 0;
  if (std::sscanf(ReadFile(dir / "result" / "status").c_str(), "%d %d", &r.exit_status,
                  &timed_out) != 2) {
    ADD_FAILURE() << "unreadable status of the shared run " << dir;
  }
  r.timed_out = timed_out != 0;
  return r;
}

void Store(const fs::path& dir, const RunResult& r) {
  fs::create_directories(dir / "result");
  WriteFile(dir / "result" / "out", r.out);
  WriteFile(dir / "result" / "err", r.err);
  const fs::path status = dir / "result" / "status";
  WriteFile(status.string() + ".part",
            std::to_string(r.exit_status) + " " + (r.timed_out ? "1" : "0") + "\n");
  fs::rename(status.string() + ".part", status);
}

// Makes the run of `spec` in `dir`, which this process claimed. Whatever
// happens, the status is written, so that no other case waits in vain.
RunResult Make(const fs::path& dir, const RunSpec& spec) {
  RunResult r;
  try {
    WriteFile(dir / "spec.txt", Describe(spec));
    SimulatedRun run(spec.profile, dir);
    if (spec.streaming) (void)run.WriteKey();
    r = run.Run(spec.args, spec.options);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the shared run " << dir << " could not be made: " << e.what();
    r.err = e.what();
  }
  Store(dir, r);
  return r;
}

}  // namespace

SharedRun::SharedRun(const RunSpec& spec) : SharedRun(std::move(SharedRuns({spec}).front())) {}

SharedRun::SharedRun(fs::path dir, RunResult result)
    : dir_(std::move(dir)), result_(std::move(result)) {}

SharedRun::SharedRun(SharedRun&& other) noexcept
    : dir_(std::exchange(other.dir_, fs::path())), result_(std::move(other.result_)) {}

SharedRun::~SharedRun() {
  if (!dir_.empty() && ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "shared run kept: %s\n", dir_.string().c_str());
  }
}

std::vector<AdbCall> SharedRun::AdbCalls() const {
  return ReadAdbLog(dir_ / "adb.log");
}

fs::path SharedRun::AcquisitionFolder() const {
  return AcquisitionFolderIn(work_dir());
}

fs::path SharedRun::Archive() const {
  return ArchiveIn(program_dir());
}

std::vector<SharedRun> SharedRuns(const std::vector<RunSpec>& specs) {
  std::vector<fs::path> dirs;
  for (const RunSpec& spec : specs) {
    dirs.push_back(Root() / Sha256Hex(Describe(spec)).substr(0, 16));
  }
  std::vector<std::optional<RunResult>> results(specs.size());
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    bool missing = false, made = false;
    for (size_t i = 0; i < specs.size() && !made; ++i) {
      if (results[i]) continue;
      std::error_code exists;
      if (Finished(dirs[i])) {
        results[i] = Load(dirs[i]);
      } else if (fs::create_directory(dirs[i], exists)) {
        // Ours to make: one at a time, so that other processes claim the rest.
        results[i] = Make(dirs[i], specs[i]);
        made = true;
        deadline = std::chrono::steady_clock::now() + kWaitLimit;
      } else {
        missing = true;
      }
    }
    if (made) continue;
    if (!missing) break;
    if (std::chrono::steady_clock::now() > deadline) {
      for (size_t i = 0; i < specs.size(); ++i) {
        if (!results[i]) {
          ADD_FAILURE() << "the shared run " << dirs[i] << " did not end";
          results[i] = RunResult{};
        }
      }
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  std::vector<SharedRun> runs;
  for (size_t i = 0; i < specs.size(); ++i) runs.push_back(SharedRun(dirs[i], *results[i]));
  return runs;
}

}  // namespace testing_support
