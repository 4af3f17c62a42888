// The cross-built ARM collectors under qemu-user: `find -H` and `ps` smoke
// tests, and the size limit of the carried builds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "collector/child.h"

namespace collector_test {
namespace {

// Runs the ARM and arm64 collectors through the matching qemu program and checks their size, their
// `find -H` and `ps` output and their error text. Each test body runs once for each row of
// kBuilds, and SetUp skips it when the build is off or the emulator is missing. Run puts the
// emulator and the binary before the collector's own arguments and hands the list to RunChild.
struct Build {
  const char* name;
  std::string path;  // empty when the ARM builds are off
  const char* qemu;
};

const Build kBuilds[] = {
    {"arm", COLLECTOR_ARM_EXE, "/usr/bin/qemu-arm-static"},
    {"arm64", COLLECTOR_ARM64_EXE, "/usr/bin/qemu-aarch64-static"},
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in place of the raw
// bytes of the struct.
void PrintTo(const Build& b, std::ostream* os) {
  *os << b.name;
}

class ArmCollector : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a path and
    // an emulator.
    if (GetParam().path.empty()) GTEST_SKIP() << "TARNWICK_BUILD_COLLECTOR_ARM is OFF";
    if (access(GetParam().qemu, X_OK) != 0) GTEST_SKIP() << GetParam().qemu << " is missing";
  }
  ChildResult Run(std::vector<std::string> args) {
    // Run({"ps"}) becomes the emulator, the collector and "ps". The emulator is named by its full
    // path because RunChild does not search PATH.
    args.insert(args.begin(), {GetParam().qemu, GetParam().path});
    return RunChild(args);
  }
};

TEST_P(ArmCollector, SizeWithinOneMegabyte) {
  struct stat st;
  ASSERT_EQ(stat(GetParam().path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1048576);
}

TEST_P(ArmCollector, FindHash) {
  TempDir dir;
  dir.Write("abc", "abc");
  dir.Write("empty", "");
  // Nothing writes to this FIFO, so a collector that opened it in the ordinary blocking way would
  // hang here.
  ASSERT_EQ(mkfifo((dir.path().string() + "/fifo").c_str(), 0600), 0);
  const ChildResult r = Run({"find", "-H", dir.path()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // One line for each of the two files and the FIFO; the start folder gets none.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  const std::string abc = LineFor(r.out, dir.path().string() + "/abc");
  // The expected digests are the standard test values for the three bytes "abc".
  EXPECT_NE(abc.find("\"md5\":\"900150983cd24fb0d6963f7d28e17f72\""), std::string::npos) << abc;
  EXPECT_NE(abc.find("\"sha1\":\"a9993e364706816aba3e25717850c26c9cd0d89d\""), std::string::npos);
  EXPECT_NE(abc.find("\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f2001"
                     "5ad\""),
            std::string::npos);
  EXPECT_NE(abc.find("\"sha512\":\"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d"
                     "39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f\""),
            std::string::npos);
  EXPECT_NE(abc.find("\"mode\":\"-rw-r--r--\""), std::string::npos) << abc;
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/empty").find("\"mime_type\":\"\""),
            std::string::npos);
  EXPECT_NE(LineFor(r.out, dir.path().string() + "/fifo").find("\"mode\":\"prw-------\""),
            std::string::npos);
}

TEST_P(ArmCollector, Ps) {
  const ChildResult r = Run({"ps"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  simdjson::ondemand::parser parser;
  // simdjson reads a little past the end of its input, so the output is copied into a padded
  // buffer. The buffer must outlive doc, which parses it lazily during the loop.
  simdjson::padded_string json(r.out);
  simdjson::ondemand::document doc = parser.iterate(json);
  size_t count = 0;
  for (simdjson::ondemand::object p : doc.get_array()) {
    uint64_t pid = 0;
    ASSERT_EQ(p["pid"].get_uint64().get(pid), simdjson::SUCCESS);
    ++count;
  }
  EXPECT_GT(count, 0u);
}

TEST_P(ArmCollector, UnknownCommandFails) {
  const ChildResult r = Run({"nope"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"nope\" for \"android-agent\"\n"
            "Run 'android-agent --help' for usage.\n");
}

// The generated suffix gives names such as Builds/ArmCollector.Ps/arm64; GoogleTest allows
// letters, digits and underscores in it.
INSTANTIATE_TEST_SUITE_P(Builds, ArmCollector, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace collector_test
