// Whole runs that several cases look at and none changes, made once instead
// of once per case. A run is known by everything that makes it (RunSpec):
// the first case that asks for it makes it, every later one, in this process
// or another, gets the same folder.
//
// Where the runs live: under ctest, in the folder TARNWICK_TEST_SHARED_RUNS,
// which the test set-up "shared_runs.clear" empties at the start of each
// pass, so that the test processes of one pass share them and the next pass
// makes them afresh; the folders stay until then, for a failed case to be
// looked into. A test binary run on its own makes them in a temporary folder
// of the process, removed at its end unless a test failed.
//
// One folder per run, named by a digest of its RunSpec:
//   spec.txt             what made the run
//   program/, work/, ... as SimulatedRun lays out its folder
//   result/out, result/err, result/status
//                        the run's output and "<exit status> <timed out>";
//                        status is written last, so its presence says the
//                        run is over
// The case that claims a run (by making its folder) makes it; the others wait
// for result/status. A case that needs several runs claims them one at a
// time, so that the processes of a pass make them side by side.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/adb_log.h"
#include "testing/run_binary.h"

namespace testing_support {

// What makes a run: the phone, the key beside the program, the arguments and
// what the run is given (RunOptions' standard input, signals and environment;
// the working folder and the timeout are the run's own).
struct RunSpec {
  std::string profile = "pixel.json";  // as for SimulatedRun
  bool streaming = false;              // a key.txt beside the program (SimulatedRun::WriteKey)
  std::vector<std::string> args;
  RunOptions options;
};

// A run made once. Cases only read its folder: one that changes something
// copies it into a folder of its own first. When the case fails, the
// destructor names the run's folder on standard error.
class SharedRun {
 public:
  explicit SharedRun(const RunSpec& spec);
  ~SharedRun();
  SharedRun(SharedRun&& other) noexcept;
  SharedRun& operator=(SharedRun&&) = delete;

  const RunResult& result() const { return result_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path program_dir() const { return dir_ / "program"; }
  std::filesystem::path work_dir() const { return dir_ / "work"; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  // The identity file of a streaming run's key (for `age -d -i`).
  std::string identity() const { return path("identity.txt").string(); }
  // Every adb invocation the simulator recorded during the run.
  std::vector<AdbCall> AdbCalls() const;
  // The single folder that a run without -output created in the working folder.
  std::filesystem::path AcquisitionFolder() const;
  // The archive of a streaming run beside the program, or an empty path.
  std::filesystem::path Archive() const;

 private:
  friend std::vector<SharedRun> SharedRuns(const std::vector<RunSpec>& specs);
  SharedRun(std::filesystem::path dir, RunResult result);

  std::filesystem::path dir_;
  RunResult result_;
};

// The runs of `specs`, in their order, each made once (see above).
std::vector<SharedRun> SharedRuns(const std::vector<RunSpec>& specs);

}  // namespace testing_support
