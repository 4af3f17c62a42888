// Reads the phone simulator's invocation log.
#include "testing/adb_log.h"

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "testing/temp_dir.h"

namespace testing_support {

// One parser serves all lines, and each parse reuses its memory, so the record's strings are
// copied into the AdbCall before the next line is parsed.
std::vector<AdbCall> ReadAdbLog(const std::filesystem::path& log) {
  std::vector<AdbCall> calls;
  const std::string text = ReadFile(log);
  simdjson::dom::parser parser;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts: end becomes text.size(), and start then passes
    // it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    simdjson::dom::element doc;
    simdjson::dom::array argv;
    std::string_view cwd;
    if (parser.parse(line.data(), line.size()).get(doc) || doc["argv"].get(argv) ||
        doc["cwd"].get(cwd)) {
      ADD_FAILURE() << "not a record of the simulator's adb log " << log << ": " << line;
      continue;
    }
    AdbCall call;
    call.cwd = std::string(cwd);
    for (simdjson::dom::element word : argv) {
      std::string_view w;
      if (word.get(w)) {
        ADD_FAILURE() << "not a word in the simulator's adb log: " << line;
        // The failure is not fatal, so the call is still recorded, with only the words before the
        // bad one.
        break;
      }
      call.argv.emplace_back(w);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<Argv> ReadAdbCalls(const std::filesystem::path& log) {
  std::vector<Argv> argvs;
  for (AdbCall& call : ReadAdbLog(log)) argvs.push_back(std::move(call.argv));
  return argvs;
}

bool Called(const std::vector<AdbCall>& calls, const Argv& argv) {
  // The working folder is not compared: a call matches when its words are equal in number, order
  // and content.
  return std::any_of(calls.begin(), calls.end(), [&](const AdbCall& c) { return c.argv == argv; });
}

bool Called(const std::vector<Argv>& calls, const Argv& argv) {
  return std::find(calls.begin(), calls.end(), argv) != calls.end();
}

}  // namespace testing_support
