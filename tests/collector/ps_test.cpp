// The native collector's `ps` against this machine's /proc.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "cmd/ps.h"
#include "collector/child.h"

namespace collector_test {
namespace {

const std::string kCollector = COLLECTOR_EXE;

// The extra argument makes the command line recognisable. The child's own entry is found by the
// pid RunChild reports, and the key order is checked on every entry.
TEST(Ps, ListsItselfWithItsCommandLineUidAndPath) {
  const ChildResult r = RunChild({kCollector, "ps", "marker-argument"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("]\n"));
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(r.out);
  simdjson::ondemand::document doc = parser.iterate(json);
  bool found_self = false;
  for (simdjson::ondemand::object p : doc.get_array()) {
    // Every key is present, in this order.
    const char* keys[] = {"pid",
                          "uid",
                          "ppid",
                          "pgroup",
                          "psid",
                          "filename",
                          "priority",
                          "state",
                          "user_time",
                          "kernel_time",
                          "path",
                          "context",
                          "previous_context",
                          "command_line",
                          "env",
                          "cwd"};
    size_t k = 0;
    uint64_t pid = 0;
    uint64_t uid = 0;
    std::string path;
    bool is_self = false;
    // On-demand parsing moves forward only, so fields are taken in the order they were written and
    // each value is read at most once.
    for (auto field : p) {
      std::string_view key = field.unescaped_key().value();
      // Stops at a seventeenth key, before keys[k] would be read past its end; the check after the
      // loop catches too few keys.
      ASSERT_LT(k, std::size(keys));
      EXPECT_EQ(key, keys[k++]);
      if (key == "pid") pid = field.value().get_uint64().value();
      if (key == "uid") uid = field.value().get_uint64().value();
      if (key == "path") path = std::string_view(field.value().get_string().value());
      // Relies on the key order: pid, uid and path come before command_line, so all three are
      // already filled in when this runs.
      if (key == "command_line" && pid == static_cast<uint64_t>(r.pid)) {
        std::vector<std::string> args;
        for (std::string_view a : field.value().get_array()) args.emplace_back(a);
        EXPECT_EQ(args, (std::vector<std::string>{kCollector, "ps", "marker-argument"}));
        EXPECT_EQ(uid, ::getuid());
        // The path reported for a running program has its symlinks resolved, so the expected one
        // must be resolved too.
        EXPECT_EQ(path, std::filesystem::canonical(kCollector).string());
        is_self = true;
      }
    }
    EXPECT_EQ(k, std::size(keys));
    found_self = found_self || is_self;
  }
  EXPECT_TRUE(found_self) << "pid " << r.pid;
}

TEST(Ps, KernelThreadHasNullCommandLineAndEnv) {
  const ChildResult r = RunChild({kCollector, "ps"});
  ASSERT_EQ(r.exit_status, 0);
  // kthreadd (pid 2) and its children are kernel threads.
  const std::string needle = "\"pid\":2,\"uid\":0,\"ppid\":0,";
  const size_t at = r.out.find(needle);
  // In a container pid 2 may be absent or an ordinary process. The needle also asks for uid 0 and
  // parent 0, so such a machine skips instead of failing.
  if (at == std::string::npos) GTEST_SKIP() << "no kernel thread with pid 2 visible here";
  // Cutting at the first closing brace is enough while env is null, as no nested object ends
  // earlier.
  const std::string object = r.out.substr(at, r.out.find('}', at) - at);
  EXPECT_NE(object.find("\"filename\":\"(kthreadd)\""), std::string::npos) << object;
  EXPECT_NE(object.find("\"command_line\":null,\"env\":null,"), std::string::npos) << object;
}

TEST(Ps, FakeProcFolder) {
  TempDir dir;
  const std::string p = dir.path().string() + "/4242";
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((p + "/attr").c_str(), 0755), 0);
  // The name itself holds spaces and brackets, so it must be taken to run up to the last closing
  // bracket. At 100 ticks per second, 1000 and 250 ticks become 10 and 2 whole seconds, and
  // priority -2 is expected as 98.
  dir.Write("4242/stat", "4242 (Web Content) (x) R 7 8 9 0 -1 0 0 0 0 0 1000 250 0 0 -2 0 1 0\n");
  // The explicit length keeps the final NUL, 20 characters plus one; the expected context comes
  // without it.
  dir.Write("4242/attr/current", std::string("u:r:untrusted_app:s0\0", 21));
  // The 12 bytes end in two NULs, yet just two arguments are expected, with no empty third one.
  dir.Write("4242/cmdline", std::string("app\0--flag\0\0", 12));
  dir.Write("4242/status", "Name:\tWeb Content\nUid:\t10123\t10123\t10123\t10123\n");
  // The target need not exist here: the expected path is the link's own text.
  ASSERT_EQ(symlink("/system/bin/app_process64", (p + "/exe").c_str()), 0);
  ASSERT_EQ(mkdir((dir.path().string() + "/self").c_str(), 0755), 0);  // not a pid
  // A numeric name alone does not make a process; this entry must be left out of the list.
  dir.Write("17", "a file, not a folder");
  ASSERT_EQ(symlink("/", (p + "/cwd").c_str()), 0);
  const std::optional<std::string> json = collector::ProcessArrayJson(dir.path(), 100);
  ASSERT_TRUE(json.has_value());
  // No environ or attr/prev was made, and the two gaps differ in the output: env is null, while
  // previous_context is an empty string.
  EXPECT_EQ(*json,
            "[{\"pid\":4242,\"uid\":10123,\"ppid\":7,\"pgroup\":8,\"psid\":9,"
            "\"filename\":\"(Web Content) (x)\",\"priority\":98,\"state\":\"R\","
            "\"user_time\":10,\"kernel_time\":2,\"path\":\"/system/bin/app_process64\","
            "\"context\":\"u:r:untrusted_app:s0\",\"previous_context\":\"\","
            "\"command_line\":[\"app\",\"--flag\"],\"env\":null,\"cwd\":\"/\"}]");
}

TEST(Ps, EmptyListIsNullAndMissingFolderFails) {
  TempDir dir;
  // A readable folder without processes yields the text "null", while a folder that cannot be
  // opened yields no value at all. Callers can thus tell an empty list from a failure.
  EXPECT_EQ(collector::ProcessArrayJson(dir.path(), 100), "null");
  EXPECT_FALSE(collector::ProcessArrayJson(dir.path().string() + "/missing", 100).has_value());
}

}  // namespace
}  // namespace collector_test
