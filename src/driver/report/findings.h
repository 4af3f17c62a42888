// Findings: what an examiner should look at first, each from a rule of one
// table, with a severity, a sentence and the artefact and key that show it.
// The rules read only the report's input (what the run itself saw), so they
// judge a streamed acquisition as they judge a folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/report/report_input.h"

namespace tarnwick::report {

enum class Severity { kHigh, kMedium, kInfo };
std::string_view SeverityName(Severity severity);  // "high", "medium", "info"

struct Finding {
  std::string rule{};  // the rule's name, e.g. "selinux_permissive"
  Severity severity = Severity::kInfo;
  std::string sentence{};
  std::string artefact{};  // e.g. "selinux.txt", "device.json"
  std::string key{};       // what in the artefact shows it
};

// An APK file of packages.json, as the report shows it.
struct PackageFileFacts {
  std::string path{};
  std::string local_name{};  // empty: not copied
  bool verified = false;
  std::string certificate_error{};
  std::string subject{};
};
struct PackageFacts {
  std::string name{};
  std::string installer{};
  bool system = false;
  bool third_party = false;
  bool disabled = false;
  std::vector<PackageFileFacts> files{};
};
// The packages of a packages.json text; nothing when it does not parse.
std::optional<std::vector<PackageFacts>> ReadPackages(std::string_view json);

// The number of processes per uid in a processes.json text; nothing when it
// does not parse.
std::optional<std::map<std::int64_t, int>> ProcessesByUid(std::string_view json);

// Every finding of every rule, highest severity first, in table order
// within a severity.
std::vector<Finding> EvaluateFindings(const ReportInput& input);

// The rules' names, in table order (for tests and the report's method part).
std::vector<std::string_view> RuleNames();

}  // namespace tarnwick::report
