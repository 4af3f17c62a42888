// Every #include of src/ and collector/ against the layering table of
// ARCHITECTURE.md: the table is read from the document itself, so the rules
// checked are exactly the documented ones.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = TARNWICK_SOURCE_DIR;

// One row: code below `code_in` includes nothing below `forbidden` unless it
// is also below `except` (empty: no exception). Paths are relative to kRoot.
struct Rule {
  std::string code_in;
  std::string forbidden;
  std::string except;
  std::string why;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text between the backticks of a table cell, or the cell when it has none.
std::string Unquote(std::string cell) {
  const auto strip = [](std::string& s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
  };
  strip(cell);
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
    cell = cell.substr(1, cell.size() - 2);
  }
  return cell;
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      cells.push_back(Unquote(cell));
      cell.clear();
    } else {
      cell.push_back(row[i]);
    }
  }
  return cells;
}

// The rows of the first table under "## Layering".
std::vector<Rule> ReadRules() {
  std::istringstream doc(ReadText(kRoot / "ARCHITECTURE.md"));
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
    rules.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return rules;
}

bool Below(const std::string& path, const std::string& folder) {
  return !folder.empty() && (path == folder || path.starts_with(folder + "/"));
}

// The repository path an include names, looked up as the table's preamble
// says; nothing for a header of the system or of a library.
std::optional<std::string> Resolve(const fs::path& includer, const std::string& name) {
  const std::string relative = fs::relative(includer, kRoot).generic_string();
  const bool in_collector = Below(relative, "collector");
  const fs::path folders[] = {
      includer.parent_path(),
      kRoot / (in_collector ? "collector" : "src"),
      kRoot / (in_collector ? "src" : "collector"),
  };
  for (const fs::path& folder : folders) {
    for (const std::string& candidate : {name, name + ".in"}) {
      const fs::path path = folder / candidate;
      if (fs::is_regular_file(path)) {
        return fs::relative(fs::weakly_canonical(path), kRoot).generic_string();
      }
    }
  }
  return std::nullopt;
}

bool IsSource(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".cpp") || name.ends_with(".h") || name.ends_with(".h.in");
}

// Every include of the code below `rule.code_in` that the rule forbids, as
// "file:line: #include ... reaches path".
std::vector<std::string> Crossings(const Rule& rule) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  std::vector<std::string> crossings;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / rule.code_in)) {
    if (entry.is_regular_file() && IsSource(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::istringstream text(ReadText(file));
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::optional<std::string> target = Resolve(file, match[1]);
      if (!target || !Below(*target, rule.forbidden) || Below(*target, rule.except)) continue;
      crossings.push_back(fs::relative(file, kRoot).generic_string() + ":" +
                          std::to_string(number) + ": " + line + " reaches " + *target);
    }
  }
  return crossings;
}

TEST(Layering, EveryIncludeKeepsToTheTable) {
  const std::vector<Rule> rules = ReadRules();
  ASSERT_FALSE(rules.empty()) << "no table under \"## Layering\" in ARCHITECTURE.md";
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.code_in + " includes nothing from " + rule.forbidden +
                 (rule.except.empty() ? "" : " except " + rule.except) + ": " + rule.why);
    ASSERT_TRUE(fs::is_directory(kRoot / rule.code_in)) << rule.code_in << " is no folder";
    ASSERT_TRUE(fs::is_directory(kRoot / rule.forbidden)) << rule.forbidden << " is no folder";
    const std::vector<std::string> crossings = Crossings(rule);
    std::string report;
    for (const std::string& crossing : crossings) report += "\n  " + crossing;
    EXPECT_TRUE(crossings.empty()) << "includes that cross the layering:" << report;
  }
}

}  // namespace
