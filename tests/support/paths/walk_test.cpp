#include "support/paths/walk.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace support::paths {
namespace {

namespace fs = std::filesystem;

// Records every call as one line; stops at the entry named `stop_at`.
class RecordingVisitor : public WalkVisitor {
 public:
  bool Select(const std::string& relative) override { return relative != leave_out; }
  Visit Entry(const WalkEntry& entry) override {
    std::string kind = entry.info.type == FileType::kFolder ? "folder"
                       : entry.info.type == FileType::kLink ? "link"
                                                            : "file";
    lines.push_back(kind + " " + entry.shown + " " + std::to_string(entry.depth));
    if (entry.relative == stop_at) return Visit::kStop;
    if (entry.relative == skip) return Visit::kSkip;
    return Visit::kContinue;
  }
  Visit TooDeep(const WalkEntry& entry) override {
    lines.push_back("too deep " + entry.shown);
    return Visit::kContinue;
  }
  Visit Problem(WalkProblem problem, const std::string& shown, const Error& error) override {
    const char* what = problem == WalkProblem::kNotListed   ? "not listed"
                       : problem == WalkProblem::kNotOpened ? "not opened"
                                                            : "not examined";
    lines.push_back(std::string(what) + " " + shown + ": " + error.message());
    return Visit::kContinue;
  }

  std::string stop_at, skip, leave_out;
  std::vector<std::string> lines;
};

WalkOptions Options(WalkOrder order, int max_depth = kNoDepthLimit, std::string prefix = "") {
  WalkOptions options;
  options.order = order;
  options.max_depth = max_depth;
  options.prefix = std::move(prefix);
  return options;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a/b/c, a/z, l -> a (link), m, a/b/d
    fs::create_directories(dir_ / "a/b");
    testing_support::WriteFile(dir_ / "a/b/c", "c");
    testing_support::WriteFile(dir_ / "a/b/d", "d");
    testing_support::WriteFile(dir_ / "a/z", "z");
    testing_support::WriteFile(dir_ / "m", "m");
    fs::create_directory_symlink("a", dir_ / "l");
  }

  std::vector<std::string> WalkWith(RecordingVisitor& visitor, const WalkOptions& options,
                                    WalkEnd want_end = WalkEnd::kFinished) {
    auto root = Open(dir_.path(), OpenFlags::kFolder);
    EXPECT_TRUE(root.has_value());
    EXPECT_EQ(Walk(*root, options, visitor), want_end);
    return visitor.lines;
  }

  testing_support::TempDir dir_;
};

TEST_F(WalkTest, OrdersAndLimits) {
  struct Case {
    const char* name;
    WalkOptions options;
    std::string stop_at, skip, leave_out;
    std::vector<std::string> want;
    WalkEnd end = WalkEnd::kFinished;
  };
  const Case cases[] = {
      {"depth first",
       {},
       "",
       "",
       "",
       {"folder a 1", "folder a/b 2", "file a/b/c 3", "file a/b/d 3", "file a/z 2", "link l 1",
        "file m 1"}},
      {"entries first",
       Options(WalkOrder::kEntriesFirst),
       "",
       "",
       "",
       {"folder a 1", "link l 1", "file m 1", "folder a/b 2", "file a/z 2", "file a/b/c 3",
        "file a/b/d 3"}},
      {"depth limit",
       Options(WalkOrder::kDepthFirst, 1),
       "",
       "",
       "",
       {"folder a 1", "too deep a/b", "file a/z 2", "link l 1", "file m 1"}},
      {"prefix",
       Options(WalkOrder::kDepthFirst, kNoDepthLimit, "top/"),
       "",
       "",
       "",
       {"folder top/a 1", "folder top/a/b 2", "file top/a/b/c 3", "file top/a/b/d 3",
        "file top/a/z 2", "link top/l 1", "file top/m 1"}},
      {"stop",
       {},
       "a/b/c",
       "",
       "",
       {"folder a 1", "folder a/b 2", "file a/b/c 3"},
       WalkEnd::kStopped},
      {"skip a folder's tree",
       {},
       "",
       "a/b",
       "",
       {"folder a 1", "folder a/b 2", "file a/z 2", "link l 1", "file m 1"}},
      {"left out before examined", {}, "", "", "a", {"link l 1", "file m 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingVisitor visitor;
    visitor.stop_at = c.stop_at;
    visitor.skip = c.skip;
    visitor.leave_out = c.leave_out;
    EXPECT_EQ(WalkWith(visitor, c.options, c.end), c.want);
  }
}

TEST_F(WalkTest, ReportsAnUnreadableFolderAndGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  ASSERT_EQ(::chmod((dir_ / "a/b").c_str(), 0), 0);
  RecordingVisitor visitor;
  auto lines = WalkWith(visitor, {});
  ::chmod((dir_ / "a/b").c_str(), 0700);
  EXPECT_EQ(lines, (std::vector<std::string>{"folder a 1", "folder a/b 2",
                                             "not opened a/b: open a/b: Permission denied",
                                             "file a/z 2", "link l 1", "file m 1"}));
}

TEST_F(WalkTest, EntryOpensWithoutFollowingALink) {
  struct OpenEach : WalkVisitor {
    Visit Entry(const WalkEntry& entry) override {
      if (entry.info.type == FileType::kFolder) return Visit::kSkip;
      auto fd = entry.Open(OpenFlags::kRead);
      lines.push_back(entry.shown + (fd ? " opened" : " " + fd.error().message()));
      return Visit::kContinue;
    }
    std::vector<std::string> lines;
  } visitor;
  auto root = Open(dir_.path(), OpenFlags::kFolder);
  ASSERT_TRUE(root.has_value());
  Walk(*root, {}, visitor);
  EXPECT_EQ(visitor.lines,
            (std::vector<std::string>{"l open l: too many levels of symbolic links", "m opened"}));
}

}  // namespace
}  // namespace support::paths
