// The root_binaries module: one entry per name that `which -a` finds.
#include <filesystem>

#include <gmock/gmock.h>

#include "module_on_simulator.h"
#include "modules/modules.h"

namespace tarnwick::modules {
namespace {

using testing::Contains;
using testing::ElementsAre;

class RootBinariesModule : public ModuleOnSimulator {};

// rooted.json: su in two places, busybox, magisk; supersu answers "which: not
// found" with status 0; magiskhide prints a path but ends with status 1.
TEST_F(RootBinariesModule, RootedPhone) {
  UseProfile("rooted.json");
  std::unique_ptr<Module> module = NewRootBinaries();
  ASSERT_TRUE(Run(*module).has_value());
  EXPECT_EQ(Output("root_binaries.json"),
            "[\n    \"/system/xbin/su\\n/sbin/su\",\n    \"/system/xbin/busybox\",\n"
            "    \"/sbin/magisk\"\n]");
  EXPECT_THAT(LogLines(), Contains("[INFO] Checking for traces of rooting"));
  EXPECT_THAT(AdbCalls().front(), ElementsAre("shell", "which -a ", "su"));
  std::vector<std::string> looked_up;
  for (const auto& argv : AdbCalls()) looked_up.push_back(argv.back());
  EXPECT_THAT(looked_up,
              ElementsAre("su", "busybox", "supersu", "Superuser.apk", "KingoUser.apk",
                          "SuperSu.apk", "magisk", "magiskhide", "magiskinit", "magiskpolicy"));
}

TEST_F(RootBinariesModule, NothingFoundIsAnEmptyArray) {
  std::unique_ptr<Module> module = NewRootBinaries();
  ASSERT_TRUE(Run(*module, true).has_value());
  EXPECT_EQ(Output("root_binaries.json"), "[]");
}

// Without a working `which` nothing can be found, and nothing is stored:
// an empty list would say that the phone holds no rooting tools.
TEST_F(RootBinariesModule, NoFileWhenTheCheckCannotRun) {
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"which missing",
       R"("exit": 127, "stderr": "/system/bin/sh: which: inaccessible or not found\n")"},
      {"which says not found", R"("stdout": "which: not found\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseProfile(R"({"description": "no which", "devices": [{"serial": "R1", "state": "device"}],
                   "command_patterns": [{"pattern": "which *", )" +
               c.answer + "}]}");
    std::unique_ptr<Module> module = NewRootBinaries();
    const support::Status ran = Run(*module);
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().message(),
                testing::StartsWith("the check for root binaries could not run"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Folder()) / "root_binaries.json"));
  }
}

}  // namespace
}  // namespace tarnwick::modules
