// The mounts module: lines of `mount` kept as printed, lines of /proc/mounts
// added when new, null when both sources fail.
#include <gmock/gmock.h>

#include "module_on_simulator.h"
#include "modules/modules.h"

namespace tarnwick::modules {
namespace {

using testing::Contains;
using testing::IsSubsetOf;

std::string Phone(const std::string& mount, const std::string& proc) {
  return R"({"description": "mounts test", "devices": [{"serial": "M1", "state": "device"}],
             "commands": {"mount": )" +
         mount + R"(, "cat /proc/mounts": )" + proc + "}}";
}

class MountsModule : public ModuleOnSimulator {};

TEST_F(MountsModule, Table) {
  struct Case {
    const char* name;
    std::string mount, proc;
    std::string json;
    std::string count;
  } cases[] = {
      {"both fail", R"({"exit": 1, "stdout": "/dev/a / ext4 ro 0 0\n"})", R"({"exit": 1})", "null",
       "Found 0 mount entries"},
      {"duplicates of the first source kept, of the second dropped",
       R"("a on / type ext4\n  a on / type ext4  \n\n \t\nb x\n")", R"("b x\nc y\n c y\n\n")",
       "[\n    \"a on / type ext4\",\n    \"a on / type ext4\",\n    \"b x\",\n    \"c y\"\n]",
       "Found 4 mount entries"},
      {"only the second source", R"({"stdout": "  \n"})", R"("c y\n")", "[\n    \"c y\"\n]",
       "Found 1 mount entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseProfile(Phone(c.mount, c.proc));
    std::unique_ptr<Module> mounts = NewMounts();
    ASSERT_TRUE(Run(*mounts).has_value());
    EXPECT_EQ(Output("mounts.json"), c.json);
    EXPECT_THAT(LogLines(), Contains("[DEBUG] " + c.count));
  }
  EXPECT_THAT((std::vector<std::string>{
                  "[INFO] Collecting mount information",
                  "[DEBUG] Running: mount",
                  "[DEBUG] mount command failed or returned empty result",
                  "[DEBUG] Running: cat /proc/mounts",
                  "[DEBUG] cat /proc/mounts command failed or returned empty result",
              }),
              IsSubsetOf(LogLines()));
}

TEST_F(MountsModule, FastChangesNothing) {
  std::unique_ptr<Module> mounts = NewMounts();
  ASSERT_TRUE(Run(*mounts, false).has_value());
  const std::string slow = Output("mounts.json");
  ASSERT_TRUE(Run(*mounts, true).has_value());
  EXPECT_EQ(Output("mounts.json"), slow);
  EXPECT_NE(slow, "null");
}

}  // namespace
}  // namespace tarnwick::modules
