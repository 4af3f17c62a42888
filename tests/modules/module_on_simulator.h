// Runs one module against the phone simulator: an acquisition in a folder of
// the test's own (normal mode), the process-wide adb client on the
// simulator, and the log captured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "log/logger.h"
#include "modules/module.h"
#include "support/base/io.h"
#include "testing/temp_dir.h"

namespace tarnwick::modules {

class ModuleOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A profile of tests/simulator/profiles, or (with a "{") the text of a
  // profile of the test's own; either way on a fresh phone.
  void UseProfile(const std::string& name_or_json);
  // InitStorage, then Run.
  support::Status Run(Module& module, bool fast = false);
  // A file of the acquisition folder.
  std::string Output(const std::string& name) const;
  // "[LEVEL] message" for each line logged since SetUp.
  std::vector<std::string> LogLines() const;
  // The argument vectors of the adb invocations so far.
  std::vector<std::vector<std::string>> AdbCalls() const;

  testing_support::TempDir dir_;
  acquisition::Acquisition acquisition_;

 private:
  support::StringWriter log_;
  log::CloseFunc close_log_;
  int profiles_ = 0;
};

}  // namespace tarnwick::modules
