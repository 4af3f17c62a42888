// One run of the tarnwick executable against the phone simulator, in a
// temporary folder of its own:
//   <dir>/program/tarnwick   a copy of the executable (so key.txt and the
//                            archives land in a folder of the test's own)
//   <dir>/work               the working folder (default acquisition folders)
//   <dir>/state, <dir>/adb.log, ...  the simulated phone (sim_phone.h)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/adb_log.h"
#include "testing/run_binary.h"
#include "testing/sim_phone.h"
#include "testing/temp_dir.h"

namespace testing_support {

// How long a run may take before it is killed: far beyond what a whole
// acquisition needs even on a loaded machine under the sanitizers, so only a
// run that hangs reaches it.
inline constexpr int kRunTimeoutMs = 300000;

// The single folder that a run without -output created in `work_dir`.
std::filesystem::path AcquisitionFolderIn(const std::filesystem::path& work_dir);
// The archive of a streaming run in `program_dir`, or an empty path.
std::filesystem::path ArchiveIn(const std::filesystem::path& program_dir);

class SimulatedRun {
 public:
  // `profile`: as for SimPhone (a name of tests/simulator/profiles, an
  // absolute path, or the JSON text of a profile).
  explicit SimulatedRun(const std::string& profile = "pixel.json");
  // The same in `dir`, made when missing, which the run leaves in place when
  // it ends (a run kept for later cases: shared_run.h).
  SimulatedRun(const std::string& profile, std::filesystem::path dir);

  std::filesystem::path program_dir() const { return dir_ / "program"; }
  std::filesystem::path work_dir() const { return dir_ / "work"; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // Runs tarnwick with `args`, standard input at end of file.
  RunResult Run(const std::vector<std::string>& args, int timeout_ms = kRunTimeoutMs);
  // The same with the caller's options (standard input, signals, open stdin);
  // the working folder and the simulator's environment are filled in.
  RunResult Run(const std::vector<std::string>& args, RunOptions options);
  // Every adb invocation the simulator recorded so far.
  std::vector<AdbCall> AdbCalls() const { return phone_.Calls(); }
  SimPhone& phone() { return phone_; }
  // Writes a key.txt next to the executable; returns the identity file for `age -d -i`.
  std::string WriteKey();
  // The single folder that a run without -output created in the working folder.
  std::filesystem::path AcquisitionFolder() const { return AcquisitionFolderIn(work_dir()); }
  // The archive of a streaming run beside the program, or an empty path.
  std::filesystem::path Archive() const { return ArchiveIn(program_dir()); }

  std::string PATH;  // what the run sees as PATH (the phone's adb first)
  // When set, the run is this program with these arguments, followed by the
  // executable's path and the run's arguments (a wrapper that prepares the
  // ground and then runs the tool).
  std::vector<std::string> launcher;

 private:
  // Copies the executable in and learns the phone's PATH.
  void Prepare();

  std::optional<TempDir> temp_;  // the folder, when the run owns it
  std::filesystem::path dir_;
  SimPhone phone_;
};

// Lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// Decrypts an age file with `identity` into `out_zip`; empty text on success,
// else what went wrong.
std::string AgeDecrypt(const std::string& identity, const std::string& input,
                       const std::string& out_zip);
// The names in a zip file, in central-directory order (python3 zipfile).
std::vector<std::string> ZipNames(const std::string& zip);

}  // namespace testing_support
