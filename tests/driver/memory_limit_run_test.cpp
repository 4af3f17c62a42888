// Runs under an address-space limit (prlimit --as): a phone command whose
// output is larger than the memory the run may have is stored as it arrives,
// never held whole, and the run finishes with every other module.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/sim_phone.h"
#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::RunResult;
using testing_support::SimulatedRun;

// Room for the program, its threads and the usual outputs, but not for the
// large one below (nor twice a smaller one).
constexpr long long kAddressSpaceBytes = 512LL << 20;
constexpr long long kLargeOutputBytes = 1024LL << 20;

// AddressSanitizer reserves terabytes of address space for its shadow memory
// at start, so a sanitized tool cannot run under any useful limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string LargeOutputProfile(const char* command) {
  return std::string(R"({"extends": ")") + testing_support::ProfilePath("pixel.json") +
         R"(", "streams": {")" + command + R"(": {"size": )" + std::to_string(kLargeOutputBytes) +
         "}}}";
}

TEST(MemoryLimitRunTest, LargeCapturesAreStreamedIntoTheirArtefacts) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  if (kSanitized) GTEST_SKIP() << "a sanitized build cannot run under an address-space limit";
  struct Case {
    const char* module;
    const char* command;
    const char* artefact;
  };
  const Case cases[] = {
      {"getprop", "getprop", "getprop.txt"},
      {"logcat", "logcat -d -b all *:V", "logcat.txt"},
      {"settings", "cmd settings list secure", "settings_secure.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    SimulatedRun run(LargeOutputProfile(c.command));
    run.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(kAddressSpaceBytes), "--"};
    RunResult r = run.Run({"-o", "case", "-m", c.module});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    const fs::path folder = run.work_dir() / "case";
    // The generated content neither begins nor ends with white space, so it
    // arrives whole.
    ASSERT_TRUE(fs::exists(folder / c.artefact)) << r.out;
    EXPECT_EQ(fs::file_size(folder / c.artefact), static_cast<uintmax_t>(kLargeOutputBytes));
    EXPECT_THAT(testing_support::ReadFile(folder / "hashes.csv"),
                HasSubstr(std::string("case/") + c.artefact + ","));
  }
}

// An output that a module must hold to read it (the mount table) and that
// does not fit: that step fails with a clear error, and the run goes on to
// finish the acquisition instead of ending on the allocation.
TEST(MemoryLimitRunTest, AnOutputThatCannotBeHeldFailsItsStepNotTheRun) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  if (kSanitized) GTEST_SKIP() << "a sanitized build cannot run under an address-space limit";
  SimulatedRun run(LargeOutputProfile("mount"));
  run.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(kAddressSpaceBytes), "--"};
  RunResult r = run.Run({"-v", "-o", "case", "-m", "mounts"});
  EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 3) << r.exit_status << r.out;
  EXPECT_THAT(r.out, HasSubstr("out of memory for the output after "));
  EXPECT_THAT(r.out, HasSubstr("\nAcquisition completed.\n"));
  EXPECT_TRUE(fs::exists(run.work_dir() / "case" / "hashes.csv"));
}

}  // namespace
