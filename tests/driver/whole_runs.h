// Whole runs that several driver tests look at, each made once per pass
// (testing/shared_run.h): whoever adds a case on one of them only reads it.
#pragma once

#include <string>

#include "testing/shared_run.h"

namespace whole_runs {

// Backup of SMS only, no intrusion logs, no APK copies.
inline constexpr char kAnswers[] = "Only SMS\nNo\nDo not download any\n";
// No backup, no intrusion logs, no APK copies.
inline constexpr char kNoBackup[] = "No backup\nNo\nDo not download any\n";
// The DEBUG record of the child that made the bugreport: from here on the
// report is streamed from the phone.
inline constexpr char kBugreportMade[] = "\"bugreportz\": exit status 0";

// The pixel phone into a folder in the working folder.
inline testing_support::RunSpec PixelNormal() {
  testing_support::RunSpec spec;
  spec.options.stdin_text = kAnswers;
  return spec;
}

// The pixel phone into an archive beside the program, with DEBUG on the
// console; the backup answered by its number.
inline testing_support::RunSpec PixelStreaming() {
  testing_support::RunSpec spec;
  spec.streaming = true;
  spec.args = {"-v"};
  spec.options.stdin_text = "2\nNo\nDo not download any\n";
  return spec;
}

// A streaming run interrupted by `signal` while the bugreport is copied.
// Standard input stays open: a prompt at the end would wait there.
inline testing_support::RunSpec InterruptedDuringTheBugreport(int signal) {
  testing_support::RunSpec spec;
  spec.profile = "slow-bugreport-download.json";
  spec.streaming = true;
  spec.args = {"-v"};
  spec.options.stdin_text = kNoBackup;
  spec.options.keep_stdin_open = true;
  spec.options.signals = {{kBugreportMade, signal}};
  return spec;
}

// A streaming run whose phone goes away after the first modules.
inline testing_support::RunSpec LostPhone() {
  testing_support::RunSpec spec;
  spec.profile = "unplugged.json";
  spec.streaming = true;
  spec.options.stdin_text = kNoBackup;
  return spec;
}

// The selinux module alone into the folder "out", on the phone of `profile`.
inline testing_support::RunSpec SelinuxOnly(const std::string& profile) {
  testing_support::RunSpec spec;
  spec.profile = profile;
  spec.args = {"-o", "out", "-m", "selinux"};
  return spec;
}

}  // namespace whole_runs
