// The mounts module: lines of `mount` kept as printed, lines of /proc/mounts
// added when new; no file when neither gives a line, a note for a source
// that answered nothing, a failure when a source failed and nothing came.
#include <filesystem>

#include <gmock/gmock.h>

#include "module_on_simulator.h"
#include "modules/modules.h"

namespace tarnwick::modules {
namespace {

using testing::Contains;
using testing::ElementsAre;

// Both arguments are pasted in as raw JSON values, so a caller brings the quotes of a string or
// the braces of an object with "exit" and "stdout". The "\n" in the callers' raw strings stays two
// characters until the JSON parser decodes it. The result starts with "{", which makes UseProfile
// take it as profile text and not as a name.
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
    bool ok;
    std::string json;  // "" for no file
    std::string note;
  } cases[] = {
      {"both fail", R"({"exit": 1, "stdout": "/dev/a / ext4 ro 0 0\n"})", R"({"exit": 1})", false,
       "", ""},
      {"both answer nothing", R"({"stdout": ""})", R"({"stdout": " \n"})", true, "",
       "mount returned nothing; cat /proc/mounts returned nothing"},
      {"duplicates of the first source kept, of the second dropped",
       R"("a on / type ext4\n  a on / type ext4  \n\n \t\nb x\n")", R"("b x\nc y\n c y\n\n")", true,
       "[\n    \"a on / type ext4\",\n    \"a on / type ext4\",\n    \"b x\",\n    \"c y\"\n]", ""},
      {"only the second source", R"({"stdout": "  \n"})", R"("c y\n")", true, "[\n    \"c y\"\n]",
       "mount returned nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseProfile(Phone(c.mount, c.proc));
    const size_t calls = AdbCalls().size();
    std::unique_ptr<Module> mounts = NewMounts();
    EXPECT_EQ(Run(*mounts).has_value(), c.ok);
    if (c.json.empty()) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Folder()) / "mounts.json"));
    } else {
      EXPECT_EQ(Output("mounts.json"), c.json);
    }
    EXPECT_EQ(Note(), c.note);
    // Both sources are asked, whatever the first one answered.
    const auto asked = AdbCalls();
    EXPECT_THAT(
        std::vector(asked.begin() + static_cast<std::ptrdiff_t>(calls), asked.end()),
        ElementsAre(ElementsAre("shell", "mount"), ElementsAre("shell", "cat /proc/mounts")));
  }
  EXPECT_THAT(LogLines(), Contains("[INFO] Collecting mount information"));
}

TEST_F(MountsModule, FastChangesNothing) {
  std::unique_ptr<Module> mounts = NewMounts();
  ASSERT_TRUE(Run(*mounts, false).has_value());
  // Read before the second run, which saves under the same name.
  const std::string slow = Output("mounts.json");
  ASSERT_TRUE(Run(*mounts, true).has_value());
  EXPECT_EQ(Output("mounts.json"), slow);
  // Without this, two runs that both wrote "null" would pass as equal.
  EXPECT_NE(slow, "null");
}

}  // namespace
}  // namespace tarnwick::modules
