// The memo store: what it passes on, and what it keeps of the run for the report.
#include "driver/report/artefact_memo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::report {
namespace {

using testing::ElementsAre;

// A store that accepts everything; copies of names holding "cut" are cut.
// Like the run's stores it lists what was cut.
class FakeStore : public acquisition::Store {
 public:
  // Written bytes are dropped and Write, Start and Finish succeed with the default Status. Only
  // ReportCut leaves a trace, in the owning store's list of cuts. An Artefact holds a plain
  // reference to its store, so the store has to outlive it.
  class Artefact : public acquisition::IncomingArtefact {
   public:
    Artefact(FakeStore& store, std::string name) : store_(store), name_(std::move(name)) {}
    support::Status Write(std::string_view) override { return {}; }
    support::Status Start() override { return {}; }
    support::Status Finish() override { return {}; }
    // The name is noted with a count of 0 and an empty text, as CopyPhoneFile does below, since
    // the test compares only the names of cuts. The true it returns is what the test expects to
    // get back through the memo.
    bool ReportCut() override {
      store_.NoteCut(name_, 0, "");
      return true;
    }
    const std::optional<support::Error>& CreateError() const override { return error_; }

   private:
    FakeStore& store_;
    std::string name_;
    std::optional<support::Error> error_;
  };

  support::Status MakePlace(std::string_view) override { return {}; }
  support::Status Save(std::string_view name, std::string_view) override {
    saved.emplace_back(name);
    return {};
  }
  support::Result<std::unique_ptr<acquisition::IncomingArtefact>> Open(
      std::string_view name) override {
    return std::make_unique<Artefact>(*this, std::string(name));
  }
  acquisition::PhoneCopy CopyPhoneFile(const std::string&, std::string_view name,
                                       acquisition::CopyProgress, const adb::ReadLimits&,
                                       std::string_view) override {
    acquisition::PhoneCopy copy;
    if (name.find("cut") != std::string_view::npos) {
      copy.failed = acquisition::PhoneCopy::Step::kCopy;
      copy.incomplete = true;
      NoteCut(name, 0, "");
    }
    return copy;
  }
  support::Result<acquisition::TakenFile> TakePhoneMadeFile(
      const acquisition::PhoneMadeFile&) override {
    return acquisition::TakenFile{};
  }
  support::Result<bool> Holds(std::string_view) const override { return false; }
  bool CanRemove() const override { return true; }
  support::Status Remove(std::string_view) override { return {}; }
  acquisition::StoredTotals Stored() const override { return {}; }

  std::vector<std::string> saved;
};

std::vector<std::string> Names(const MemoStore& memo) {
  std::vector<std::string> names;
  // Module and name are joined, as in "temp:tmp/a", so one ordered comparison checks the order of
  // artefacts and the module each was filed under.
  for (const StoredArtefact& a : memo.stored()) names.push_back(a.module + ":" + a.name);
  return names;
}

TEST(MemoStoreTest, PassesEverythingOnAndKeepsWhatTheReportNeeds) {
  FakeStore inner;
  MemoStore memo(inner);
  memo.BeginModule("getprop");
  ASSERT_TRUE(memo.Save("getprop.txt", "[ro.debuggable]: [1]"));
  memo.BeginModule("dumpsys");
  ASSERT_TRUE(memo.Save("dumpsys.txt", "big"));
  memo.BeginModule("files");
  // This handle gets no Write and stays open until the test ends, so its absence from stored() is
  // checked while it is still alive.
  auto never = memo.Open("files.json");
  ASSERT_TRUE(never);
  auto written = memo.Open("processes.json");
  ASSERT_TRUE(written);
  // A single byte is enough for processes.json to count as stored, even though Finish is not
  // called.
  ASSERT_TRUE((*written)->Write("["));
  EXPECT_TRUE((*written)->ReportCut());
  memo.BeginModule("temp");
  EXPECT_TRUE(memo.CopyPhoneFile("/data/local/tmp/a", "tmp/a", {}, {}).ok());
  // The failed copy still has to appear in stored() and temp_files(), because part of it may have
  // arrived.
  EXPECT_FALSE(memo.CopyPhoneFile("/data/local/tmp/cut", "tmp/cut", {}, {}).ok());
  memo.BeginModule("packages");
  EXPECT_TRUE(memo.CopyPhoneFile("/data/app/x.apk", "apks/x.apk", {}, {}).ok());
  EXPECT_TRUE(memo.Remove("apks/x.apk"));

  EXPECT_THAT(inner.saved, ElementsAre("getprop.txt", "dumpsys.txt"));
  // An artefact opened but never given a byte does not exist; a removed one no longer.
  EXPECT_THAT(Names(memo), ElementsAre("getprop:getprop.txt", "dumpsys:dumpsys.txt",
                                       "files:processes.json", "temp:tmp/a", "temp:tmp/cut"));
  // Two texts were saved, but only that of getprop.txt is kept; dumpsys.txt is known by name
  // alone.
  EXPECT_EQ(memo.texts().size(), 1u);
  EXPECT_EQ(memo.texts().at("getprop.txt"), "[ro.debuggable]: [1]");
  std::vector<std::string> cut;
  for (const acquisition::CutArtefact& c : memo.Cuts()) cut.push_back(c.name);
  EXPECT_THAT(cut, ElementsAre("processes.json", "tmp/cut"));
  EXPECT_THAT(memo.temp_files(), ElementsAre("/data/local/tmp/a", "/data/local/tmp/cut"));
}

}  // namespace
}  // namespace tarnwick::report
