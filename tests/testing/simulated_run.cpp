// Runs of the tarnwick executable against a simulated phone.
#include "testing/simulated_run.h"

#include <cstdlib>

namespace testing_support {

namespace fs = std::filesystem;

// The members' order matters: temp_ is declared first, so the folder exists before dir_ and phone_
// use it, and it is destroyed last, after the phone has been stopped.
SimulatedRun::SimulatedRun(const std::string& profile)
    : temp_(std::in_place), dir_(temp_->path()), phone_(dir_, profile) {
  Prepare();
}

SimulatedRun::SimulatedRun(const std::string& profile, fs::path dir)
    : dir_(std::move(dir)), phone_(dir_, profile) {
  Prepare();
}

void SimulatedRun::Prepare() {
  fs::create_directories(program_dir());
  fs::create_directories(work_dir());
  // copy_file throws when the target exists, so a folder can be prepared only once.
  fs::copy_file(std::string(TARNWICK_BINARY_DIR) + "/tarnwick_fastretry",
                program_dir() / "tarnwick");
  for (const auto& [name, value] : phone_.ChildEnv()) {
    // Kept in a public member so that a test can change it between runs; Run() puts its current
    // value in place of the phone's.
    if (name == "PATH") PATH = value;
  }
}

RunResult SimulatedRun::Run(const std::vector<std::string>& args, int timeout_ms) {
  RunOptions options;
  options.timeout_ms = timeout_ms;
  return Run(args, std::move(options));
}

RunResult SimulatedRun::Run(const std::vector<std::string>& args, RunOptions options) {
  options.cwd = work_dir().string();
  // A timeout of 0 counts as not given, in both overloads.
  if (options.timeout_ms == 0) options.timeout_ms = kRunTimeoutMs;
  std::vector<std::pair<std::string, std::string>> env = phone_.ChildEnv();
  for (auto& [name, value] : env) {
    if (name == "PATH") value = PATH;
  }
  env.emplace_back("TZ", "UTC");
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
  if (launcher.empty()) return RunBinary((program_dir() / "tarnwick").string(), args, options);
  // With launcher {"sh", "prep.sh"} and args {"-v"}, the command is sh prep.sh
  // <dir>/program/tarnwick -v.
  std::vector<std::string> wrapped(launcher.begin() + 1, launcher.end());
  wrapped.push_back((program_dir() / "tarnwick").string());
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return RunBinary(launcher.front(), wrapped, options);
}

std::string SimulatedRun::WriteKey() {
  std::string identity = path("identity.txt").string();
  RunResult keygen = RunBinary("/usr/bin/age-keygen", {"-o", identity});
  // Option -y prints the public key of the identity; only that goes beside the program, while the
  // identity stays one folder up for decrypting.
  RunResult pub = RunBinary("/usr/bin/age-keygen", {"-y", identity});
  WriteFile(program_dir() / "key.txt", pub.out);
  return identity;
}

fs::path AcquisitionFolderIn(const fs::path& work_dir) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(work_dir)) {
    // Plain files are passed over. The path stays empty when there is no folder; with several, the
    // last one listed wins, in no defined order.
    if (entry.is_directory()) found = entry.path();
  }
  return found;
}

fs::path ArchiveIn(const fs::path& program_dir) {
  for (const auto& entry : fs::directory_iterator(program_dir)) {
    if (entry.path().string().ends_with(".zip.age")) return entry.path();
  }
  return {};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line feed adds no empty line, but an empty line in between is kept: "a\n\nb\n" gives
  // "a", "", "b", and empty text gives nothing.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string AgeDecrypt(const std::string& identity, const std::string& input,
                       const std::string& out_zip) {
  RunResult r = RunBinary("/usr/bin/age", {"-d", "-i", identity, "-o", out_zip, input});
  return r.exit_status == 0 ? "" : r.err;
}

std::vector<std::string> ZipNames(const std::string& zip) {
  RunResult r = RunBinary("/usr/bin/python3", {"-c",
                                               "import sys, zipfile\n"
                                               "z = zipfile.ZipFile(sys.argv[1])\n"
                                               "assert z.testzip() is None\n"
                                               "print('\\n'.join(z.namelist()))\n",
                                               zip});
  // testzip reads every member and checks its CRC, so a damaged archive fails the assertion. The
  // error then comes back as the only name, and a comparison with the expected names shows it.
  if (r.exit_status != 0) return {"<bad zip: " + r.err + ">"};
  return Lines(r.out);
}

}  // namespace testing_support
