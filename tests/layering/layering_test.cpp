// Every #include of src/ and collector/ against the layering table of
// ARCHITECTURE.md: the table is read from the document itself, so the rules
// checked are exactly the documented ones. The checker itself is first shown
// to find crossings planted in a small tree of its own.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRepository = TARNWICK_SOURCE_DIR;

// One row: the code below a path of `code_in` and below none of
// `code_except` includes nothing that reaches a path of `forbidden` unless
// it is also below a path of `except`. A forbidden "<name>" is a system
// header; "<dir/*>" every header below dir/. Paths are relative to the
// repository root.
struct Rule {
  std::vector<std::string> code_in;
  std::vector<std::string> code_except;
  std::vector<std::string> forbidden;
  std::vector<std::string> except;
  std::string why;
  std::string row;  // the row as written, for failure messages
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The text between the backticks of an item, or the item when it has none.
std::string Unquote(std::string item) {
  item = Trim(std::move(item));
  if (item.size() >= 2 && item.front() == '`' && item.back() == '`') {
    item = item.substr(1, item.size() - 2);
  }
  return item;
}

// The comma-separated items of a cell; an empty cell has none.
std::vector<std::string> Items(const std::string& cell) {
  std::vector<std::string> items;
  std::istringstream in(cell);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!Trim(item).empty()) items.push_back(Unquote(item));
  }
  return items;
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell.push_back(row[i]);
    }
  }
  return cells;
}

bool IsSystemHeader(const std::string& item) {
  return item.size() >= 2 && item.front() == '<' && item.back() == '>';
}

// The rows of the first table under "## Layering" of `document`.
std::vector<Rule> ReadRules(const std::string& document) {
  std::istringstream doc(document);
  std::vector<Rule> rules;
  std::string line;
  bool in_section = false;
  bool in_table = false;
  int row = 0;
  while (std::getline(doc, line)) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == "## Layering";
      continue;
    }
    if (!in_section) continue;
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    if (row++ < 2) continue;  // the header and its separator
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() != 4) {
      ADD_FAILURE() << "layering row without four cells: " << line;
      continue;
    }
    Rule rule;
    const std::string& code = cells[0];
    const size_t except_at = code.find(" except ");
    rule.code_in = Items(code.substr(0, except_at));
    if (except_at != std::string::npos) {
      rule.code_except = Items(code.substr(except_at + std::string(" except ").size()));
    }
    rule.forbidden = Items(cells[1]);
    rule.except = Items(cells[2]);
    rule.why = cells[3];
    rule.row = line;
    const auto system_headers =
        std::count_if(rule.forbidden.begin(), rule.forbidden.end(), IsSystemHeader);
    if (rule.code_in.empty() || rule.forbidden.empty() ||
        (system_headers != 0 && static_cast<size_t>(system_headers) != rule.forbidden.size())) {
      ADD_FAILURE() << "layering row needs code and either paths or system headers to keep out: "
                    << line;
      continue;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool IsSystemHeaderRule(const Rule& rule) {
  return IsSystemHeader(rule.forbidden.front());
}

bool Below(const std::string& path, const std::string& folder) {
  return !folder.empty() && (path == folder || path.starts_with(folder + "/"));
}

bool BelowAny(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return Below(path, folder); });
}

// Whether the include name `name`, which reaches no repository file, is the
// system header `pattern` ("<unistd.h>", or "<sys/*>" for all below sys/).
bool MatchesSystemHeader(const std::string& name, const std::string& pattern) {
  const std::string inner = pattern.substr(1, pattern.size() - 2);
  if (inner.ends_with("/*")) return name.starts_with(inner.substr(0, inner.size() - 1));
  return name == inner;
}

bool IsSource(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".cpp") || name.ends_with(".h") || name.ends_with(".h.in");
}

// Checks the includes of one repository against its layering table.
class Checker {
 public:
  explicit Checker(const fs::path& root) : root_(fs::weakly_canonical(root)) {}

  // Every include of the rule's code that the rule forbids, in file and line
  // order, as "file:line: #include ... reaches <path or system header>".
  std::vector<std::string> Crossings(const Rule& rule) const {
    static const std::regex kInclude(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
    std::vector<std::string> crossings;
    for (const fs::path& file : Code(rule)) {
      std::istringstream text(ReadText(file));
      std::string line;
      for (int number = 1; std::getline(text, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, kInclude)) continue;
        const std::optional<std::string> reached = Reached(rule, file, match[1]);
        if (!reached) continue;
        crossings.push_back(Relative(file) + ":" + std::to_string(number) + ": " + line +
                            " reaches " + *reached);
      }
    }
    return crossings;
  }

  // The crossings of every rule of one kind (system headers or repository
  // paths), rule by rule.
  std::vector<std::string> AllCrossings(const std::vector<Rule>& rules, bool system_headers) const {
    std::vector<std::string> all;
    for (const Rule& rule : rules) {
      if (IsSystemHeaderRule(rule) != system_headers) continue;
      for (std::string& crossing : Crossings(rule)) all.push_back(std::move(crossing));
    }
    return all;
  }

  // The same as text, each crossing under the row it breaks.
  std::string Report(const std::vector<Rule>& rules, bool system_headers) const {
    std::string report;
    for (const Rule& rule : rules) {
      if (IsSystemHeaderRule(rule) != system_headers) continue;
      const std::vector<std::string> crossings = Crossings(rule);
      if (crossings.empty()) continue;
      report += "\n" + rule.row;
      for (const std::string& crossing : crossings) report += "\n  " + crossing;
    }
    return report;
  }

 private:
  // The repository path an include names, looked up as the table's preamble
  // says; nothing for a header of the system or of a library.
  std::optional<std::string> Resolve(const fs::path& includer, const std::string& name) const {
    const bool in_collector = Below(Relative(includer), "collector");
    const fs::path folders[] = {
        includer.parent_path(),
        root_ / (in_collector ? "collector" : "src"),
        root_ / (in_collector ? "src" : "collector"),
    };
    for (const fs::path& folder : folders) {
      for (const std::string& candidate : {name, name + ".in"}) {
        const fs::path path = folder / candidate;
        if (fs::is_regular_file(path)) {
          return fs::relative(fs::weakly_canonical(path), root_).generic_string();
        }
      }
    }
    return std::nullopt;
  }

  std::string Relative(const fs::path& path) const {
    return fs::relative(path, root_).generic_string();
  }

  // The source files the rule is about, sorted.
  std::vector<fs::path> Code(const Rule& rule) const {
    std::vector<fs::path> files;
    const auto add = [&](const fs::path& path) {
      if (IsSource(path) && !BelowAny(Relative(path), rule.code_except)) files.push_back(path);
    };
    for (const std::string& code : rule.code_in) {
      const fs::path top = root_ / code;
      if (fs::is_regular_file(top)) add(top);
      if (!fs::is_directory(top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (entry.is_regular_file()) add(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
  }

  // What the include of `name` in `file` reaches that the rule forbids, or
  // nothing when the rule allows it.
  std::optional<std::string> Reached(const Rule& rule, const fs::path& file,
                                     const std::string& name) const {
    const std::optional<std::string> target = Resolve(file, name);
    if (IsSystemHeaderRule(rule)) {
      if (target) return std::nullopt;
      for (const std::string& pattern : rule.forbidden) {
        if (MatchesSystemHeader(name, pattern)) return pattern;
      }
      return std::nullopt;
    }
    if (!target || !BelowAny(*target, rule.forbidden) || BelowAny(*target, rule.except)) {
      return std::nullopt;
    }
    return target;
  }

  fs::path root_;
};

std::vector<Rule> RepositoryRules() {
  return ReadRules(ReadText(kRepository / "ARCHITECTURE.md"));
}

// A misspelt path would make its row check nothing.
TEST(Layering, TableNamesRepositoryPaths) {
  const std::vector<Rule> rules = RepositoryRules();
  ASSERT_FALSE(rules.empty()) << "no table under \"## Layering\" in ARCHITECTURE.md";
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.row);
    std::vector<std::string> paths = rule.code_in;
    paths.insert(paths.end(), rule.code_except.begin(), rule.code_except.end());
    paths.insert(paths.end(), rule.except.begin(), rule.except.end());
    if (!IsSystemHeaderRule(rule)) {
      paths.insert(paths.end(), rule.forbidden.begin(), rule.forbidden.end());
    }
    for (const std::string& path : paths) {
      EXPECT_TRUE(fs::exists(kRepository / path)) << path << " is not in the repository";
    }
  }
}

TEST(Layering, EveryIncludeKeepsToTheLayers) {
  const std::string report = Checker(kRepository).Report(RepositoryRules(), false);
  EXPECT_TRUE(report.empty()) << "includes that cross the layering:" << report;
}

// Apart from the other rows: while system calls are still being moved behind
// support APIs, this is the one that may report.
TEST(Layering, SystemHeadersOnlyInSupportAndCollector) {
  const std::string report = Checker(kRepository).Report(RepositoryRules(), true);
  EXPECT_TRUE(report.empty()) << "system headers outside the support layers:" << report;
}

// The repository's own table over a small tree of planted files: an upward
// include in support and one in adb (written with spaces), system headers in
// modules and in a top-level file. Includes downward, and the same system
// headers in support and the collector, are allowed.
TEST(Layering, CheckerReportsPlantedCrossings) {
  testing_support::TempDir dir;
  const fs::path root = dir.path();
  struct File {
    const char* path;
    const char* text;
  };
  const File files[] = {
      {"src/support/base/error.h", "#include <string>\n"},
      {"src/support/base/fd.cpp", "#include <unistd.h>\n#include \"support/base/error.h\"\n"},
      {"src/support/base/planted.h", "// up\n#include \"log/logger.h\"\n"},
      {"src/log/logger.h", "#include \"support/base/error.h\"\n"},
      {"src/adb/adb.h", "#include \"log/logger.h\"\n#include \"apk/zip.h\"\n"},
      {"src/apk/zip.h", "#include <string_view>\n"},
      {"src/adb/planted.cpp", "#include \"adb/adb.h\"\n  #  include \"modules/module.h\"\n"},
      {"src/modules/module.h", "#include \"adb/adb.h\"\n"},
      {"src/modules/planted.cpp", "#include <vector>\n#include <sys/stat.h>\n"},
      {"src/driver/driver.cpp", "#include \"modules/module.h\"\n#include \"version.h\"\n"},
      {"src/version.h.in", "#define VERSION \"@V@\"\n"},
      {"src/main.cpp", "#include \"driver/driver.h\"\n"},
      {"src/driver/driver.h", "#include <string>\n"},
      {"src/planted.cpp", "#include \"signal.h\"\n#include <csignal>\n#include <sys_info.h>\n"},
      {"collector/lib/walk.cpp", "#include <dirent.h>\n#include <fcntl.h>\n"},
  };
  for (const File& f : files) {
    fs::create_directories((root / f.path).parent_path());
    testing_support::WriteFile(root / f.path, f.text);
  }
  const Checker checker(root);
  const std::vector<Rule> rules = RepositoryRules();
  EXPECT_EQ(checker.AllCrossings(rules, false),
            (std::vector<std::string>{
                "src/support/base/planted.h:2: #include \"log/logger.h\" reaches src/log/logger.h",
                "src/adb/planted.cpp:2:   #  include \"modules/module.h\" reaches "
                "src/modules/module.h",
            }));
  EXPECT_EQ(checker.AllCrossings(rules, true),
            (std::vector<std::string>{
                "src/modules/planted.cpp:2: #include <sys/stat.h> reaches <sys/*>",
                "src/planted.cpp:1: #include \"signal.h\" reaches <signal.h>",
                "src/planted.cpp:2: #include <csignal> reaches <csignal>",
            }));
}

}  // namespace
