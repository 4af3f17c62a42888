// Listed phone files whose reads never end (a readable /proc/kmsg, a file
// that keeps growing, a FIFO in the temporary folder) are cut at their
// bounds in both stores, on the phone where it has `timeout` and on this
// host where it has not; what arrived is kept and named incomplete.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_on_simulator.h"
#include "modules/modules.h"
#include "modules/phone_copy.h"
#include "testing/temp_dir.h"

namespace tarnwick::modules {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

constexpr std::chrono::milliseconds kTestTimeLimit{1500};
constexpr std::uint64_t kTestSizeLimitBytes = 100000;

const char* const kKmsg =
    "<6>[    0.000000] Booting Linux on physical CPU 0x0000000000 [0x411fd461]\n";

enum class Store { kFolder, kArchive };
enum class PhoneTimeout { kAvailable, kMissing };

struct Case {
  const char* name;
  Store store;
  PhoneTimeout timeout;
};

class EndlessReadsTest : public ModuleOnSimulator, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ModuleOnSimulator::SetUp();
    SetListedFileLimitsForTesting(kTestTimeLimit, kTestSizeLimitBytes);
    UseProfile("endless-reads.json");
    if (GetParam().store == Store::kArchive) UseArchive();
    // The archive store asked the phone; the folder store's pull never uses it.
    phone().SetPhoneTimeoutForTesting(GetParam().timeout == PhoneTimeout::kAvailable);
  }
  void TearDown() override {
    SetListedFileLimitsForTesting(kListedFileTimeLimit, kListedFileSizeLimitBytes);
    ModuleOnSimulator::TearDown();
  }

  // Whether a phone command ran under the phone's `timeout`.
  bool RanUnderPhoneTimeout() const {
    for (const auto& argv : AdbCalls()) {
      for (const std::string& word : argv) {
        if (word == "'timeout'") return true;
      }
    }
    return false;
  }
};

TEST_P(EndlessReadsTest, KernelLogAndGrowingFileAreCutAndNamedIncomplete) {
  auto logs = NewLogs();
  ASSERT_TRUE(Run(*logs).has_value());
  const std::string verb = GetParam().store == Store::kFolder ? "pull" : "stream";
  EXPECT_THAT(LogLines(),
              IsSupersetOf({
                  "[WARNING] \"logs/proc/kmsg\" was being written when its copy failed and is "
                  "incomplete",
                  "[WARNING] \"logs/data/log/radio.log\" was being written when its copy failed "
                  "and is incomplete",
              }));
  bool kmsg_cut = false;
  bool radio_cut = false;
  for (const std::string& line : LogLines()) {
    if (line.starts_with("[ERROR]")) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("/proc/kmsg")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("radio.log")));
    }
    if (line.starts_with("[WARNING] Stopped copying log file /proc/kmsg at its limit: ")) {
      kmsg_cut = true;
      EXPECT_THAT(line, HasSubstr("time limit of 1500 ms reached"));
    }
    if (line.starts_with("[WARNING] Stopped copying log file /data/log/radio.log at its limit: ")) {
      radio_cut = true;
      EXPECT_THAT(line, HasSubstr("size limit of 100000 bytes reached"));
    }
  }
  EXPECT_TRUE(kmsg_cut);
  EXPECT_TRUE(radio_cut);
  EXPECT_EQ(RanUnderPhoneTimeout(),
            GetParam().store == Store::kArchive && GetParam().timeout == PhoneTimeout::kAvailable);
  if (GetParam().store == Store::kFolder) {
    EXPECT_EQ(Output("logs/proc/kmsg"), kKmsg);
    const std::string radio = Output("logs/data/log/radio.log");
    EXPECT_GE(radio.size(), kTestSizeLimitBytes);
    EXPECT_TRUE(radio.starts_with("radio: start\n"));
  } else {
    const auto entries = CloseArchive();
    EXPECT_TRUE(entries.contains("logs/proc/kmsg"));
    EXPECT_TRUE(entries.contains("logs/data/log/radio.log"));
    // Whole files still come whole.
    EXPECT_TRUE(entries.contains("logs/data/anr/traces.txt"));
  }
  if (GetParam().store == Store::kFolder) {
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::path(Folder()) / "logs/data/anr/traces.txt"));
  }
}

TEST_P(EndlessReadsTest, FifoInTheTemporaryFolderIsSkippedOrCut) {
  auto temp = NewTemp();
  ASSERT_TRUE(Run(*temp).has_value());
  const std::vector<std::string> lines = LogLines();
  if (GetParam().store == Store::kFolder) {
    // adb pull itself skips a FIFO, and says so.
    EXPECT_THAT(lines, Contains("[WARNING] Skipped temp file /data/local/tmp/trace_pipe: adb: "
                                "warning: skipping special file '/data/local/tmp/trace_pipe' "
                                "(mode = 0o10644)"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Folder()) / "tmp/trace_pipe"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(Folder()) / "tmp"));
  } else {
    bool cut = false;
    for (const std::string& line : lines) {
      if (line.starts_with("[WARNING] Stopped copying temp file /data/local/tmp/trace_pipe at "
                           "its limit: ")) {
        cut = true;
      }
    }
    EXPECT_TRUE(cut);
    // Nothing arrived, so no entry could be taken for the FIFO's content.
    EXPECT_FALSE(CloseArchive().contains("tmp/trace_pipe"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothStores, EndlessReadsTest,
    ::testing::Values(Case{"FolderPull", Store::kFolder, PhoneTimeout::kAvailable},
                      Case{"ArchivePhoneTimeout", Store::kArchive, PhoneTimeout::kAvailable},
                      Case{"ArchiveHostLimit", Store::kArchive, PhoneTimeout::kMissing}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::modules
