// Runs one module against the phone simulator, in-process: a phone session
// on the simulator's stand-in adb, a store of the test's own (the folder
// store by default, the archive store after UseArchive), the run context
// that joins them, and the log captured.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/store.h"
#include "adb/adb.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/module.h"
#include "support/base/io.h"
#include "testing/archive_tools.h"
#include "testing/sim_phone.h"
#include "testing/temp_dir.h"

namespace tarnwick::acquisition {
class ArchiveStore;
}

namespace tarnwick::modules {

class ModuleOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A profile of tests/simulator/profiles, or (with a "{") the text of a
  // profile of the test's own; either way on a fresh phone.
  void UseProfile(const std::string& name_or_json);
  // From here on the module stores into an encrypted archive for a key of
  // the test's own; CloseArchive finishes it and returns its entries. On
  // Windows it skips the test (the caller returns when IsSkipped()).
  void UseArchive();
  std::map<std::string, std::string> CloseArchive();
  // InitStorage, then Run; menu questions are answered from `answers`
  // (one line per question), as an investigator typing them would.
  support::Status Run(Module& module, bool fast = false, const std::string& answers = "");
  // The note the last Run left in its context.
  const std::string& Note() const { return note_; }
  // A file of the acquisition folder.
  std::string Output(const std::string& name) const;
  std::string Folder() const { return dir_ / "acquisition"; }
  // "[LEVEL] message" for each line logged since SetUp.
  std::vector<std::string> LogLines() const;
  const std::string& LogText() const { return log_.text(); }
  // The argument vectors of the adb invocations so far.
  std::vector<std::vector<std::string>> AdbCalls() const;

  adb::Phone& phone() { return *phone_; }
  acquisition::Store& store() { return *store_; }

  testing_support::TempDir dir_;
  testing_support::SimPhone sim_{dir_.path()};

 private:
  adb::ADB client_;
  std::unique_ptr<adb::Phone> phone_;
  std::unique_ptr<acquisition::Store> store_;
  acquisition::ArchiveStore* archive_ = nullptr;  // the store, after UseArchive
  testing_archive::AgeIdentity identity_;
  support::StringWriter log_;
  log::CloseFunc close_log_;
  std::string note_;
};

}  // namespace tarnwick::modules
