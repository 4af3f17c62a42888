// The registry: names in run order, each naming the module it builds.
#include "modules/registry.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::modules {
namespace {

TEST(RegistryTest, EachNameBuildsTheModuleOfThatNameOnce) {
  std::set<std::string_view> names;
  for (const Registration& registration : Registry()) {
    SCOPED_TRACE(registration.name);
    EXPECT_TRUE(names.insert(registration.name).second) << "registered twice";
    EXPECT_EQ(registration.make()->Name(), registration.name);
    EXPECT_TRUE(IsModule(registration.name));
  }
  EXPECT_FALSE(IsModule("Getprop"));
  EXPECT_FALSE(IsModule(""));
  // The run order starts with the modules that ask the investigator something.
  ASSERT_GE(Registry().size(), 3u);
  EXPECT_EQ(Registry()[0].name, "backup");
  EXPECT_EQ(Registry()[1].name, "intrusion_logs");
  EXPECT_EQ(Registry()[2].name, "packages");
}

}  // namespace
}  // namespace tarnwick::modules
