// A simulated phone of the test's own (tests/simulator): its profile, state
// and logs in a folder of the test, the environment through which adb
// children reach it, adb clients of it, and what the phone saw. Also the content of the simulator's
// generated streams (tests/simulator/adbsim/streams.py), so a test can check what arrived.
//
// Layout of the folder:
//   profile/profile.json, profile/root  a profile given as JSON text, its phone files
//   state/                              the phone's state and working copy
//   adb.log                             the stand-in adb's invocations (adb_log.h)
//   real/                               the real adb's phone: adbd.jsonl, home, server log
// A phone replaced by UseProfile is followed by profile1, state1, real1, ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adb/adb.h"
#include "testing/adb_log.h"

namespace testing_support {

#ifdef _WIN32
// A Windows program cannot start the simulator (a Linux program): its adb
// is the stand-in adb.exe, which relays to it (tests/windows/adb_relay.py).
inline constexpr char kSimulatorBin[] = TARNWICK_BINARY_DIR "/stand-in-platform-tools";
inline constexpr char kSimulatorAdb[] = TARNWICK_BINARY_DIR "/stand-in-platform-tools/adb.exe";
inline constexpr char kSimulatorPath[] =
    TARNWICK_BINARY_DIR "/stand-in-platform-tools;C:\\windows\\system32;C:\\windows";
#else
inline constexpr char kSimulatorBin[] = TARNWICK_SOURCE_DIR "/tests/simulator/bin";
inline constexpr char kSimulatorAdb[] = TARNWICK_SOURCE_DIR "/tests/simulator/bin/adb";
// PATH for programs that look adb up: the simulator first, then the system.
inline constexpr char kSimulatorPath[] =
    TARNWICK_SOURCE_DIR "/tests/simulator/bin:/usr/local/bin:/usr/bin:/bin";
#endif

// The path of a profile: a name of tests/simulator/profiles, or an absolute path.
std::string ProfilePath(const std::string& name);

// Phone files for a profile of the test's own: phone path and content.
using PhoneFiles = std::vector<std::pair<std::string, std::string>>;
using Environment = std::vector<std::pair<std::string, std::string>>;

class SimPhone {
 public:
  // Which adb reaches the phone: the stand-in (tests/simulator/bin/adb), or
  // Debian's adb with a server of the phone's own on a loopback port, in
  // front of tests/simulator/bin/adbd (adbsim/realadb.py's RealPhone).
  enum class Adb { kStandIn, kReal };

  // A fresh phone in `dir` (created when missing). `profile`: a name of
  // tests/simulator/profiles, an absolute path, or the JSON text of a
  // profile of the test's own (it starts with "{"; its "root" is the folder
  // "root" beside it, holding `files`). With Adb::kReal the phone is
  // started and connected, or the test fails: a test skips beforehand when
  // RealAdbMissing() gives a reason.
  explicit SimPhone(std::filesystem::path dir, const std::string& profile = "pixel.json",
                    const PhoneFiles& files = {}, Adb adb = Adb::kStandIn);
  // Stops the phone and undoes Attach.
  ~SimPhone();
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;

  // Replaces the phone by a fresh one of `profile` (a new state folder; the
  // adb log goes on). An attached process reaches the new phone.
  void UseProfile(const std::string& profile, const PhoneFiles& files = {});

  // The environment an adb child needs to reach the phone; for the real adb
  // also its own HOME, TMPDIR and server port; the simulator's python cache
  // in the build folder. Set it in RunOptions::env.
  Environment ChildEnv() const;
  // The adb program: the stand-in, or the real adb.
  const std::string& AdbPath() const { return adb_path_; }
  // The serial to address the phone with: empty for the stand-in (the
  // profile's only device is used), "127.0.0.1:PORT" for the real adb.
  const std::string& Serial() const { return serial_; }
  // An adb client of this phone; `serial` replaces Serial() when given. The
  // test builds the clients it needs and passes them on: nothing in the
  // program finds a client of its own.
  tarnwick::adb::ADB Client(const std::optional<std::string>& serial = std::nullopt) const;
  // Points this process at the phone until destruction: ChildEnv() is set
  // in the environment, so that adb children the test starts reach it (also
  // after UseProfile). The destructor restores the environment.
  void Attach();

  // What the stand-in adb was asked so far (none through the real adb).
  std::vector<AdbCall> Calls() const;
  std::vector<Argv> Argvs() const;
  // Forgets the calls so far, so that the next Calls() has only later ones.
  void ForgetCalls();
  // The service strings the real adb opened on the phone ("shell,v2,raw:getprop",
  // "sync:", ...), in order, from adbd's event log.
  std::vector<std::string> OpenedServices() const;

  // The host path of a file in the phone's working copy (made at first use).
  std::filesystem::path PhoneFile(const std::string& phone_path, const std::string& serial) const;
  const std::filesystem::path& Dir() const { return dir_; }
  const std::filesystem::path& StateDir() const { return state_; }
  std::filesystem::path LogPath() const { return dir_ / "adb.log"; }
  const std::string& Profile() const { return profile_; }

  // Why a phone of the real adb cannot be had here, or nothing: a test that
  // needs one skips with this reason.
  static std::optional<std::string> RealAdbMissing();

 private:
  std::string Numbered(const std::string& name) const;
  // Sets ChildEnv() in this process, keeping each variable's value from
  // before the first Attach for the destructor.
  void SetEnvironment();
  void StartRealPhone();
  void StopRealPhone();

  std::filesystem::path dir_;
  Adb adb_;
  std::string adb_path_;
  std::string serial_;
  std::string profile_;
  std::filesystem::path state_;
  int profiles_ = 0;
  Environment real_env_;  // the real adb's environment, from RealPhone
  pid_t helper_ = -1;     // the process that keeps the real phone running
  int helper_stdin_ = -1;
  bool attached_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The content of a generated stream of `size` bytes (see streams.py).
std::string StreamContent(size_t size);

}  // namespace testing_support
