/*
 * Judges what a run stored against a fixed table of rules and returns the findings.
 * EvaluateFindings walks kRules once per severity and hands each rule the input and an Emit
 * callback; the rule calls it once for each thing it reports, and the callback adds the rule's
 * name and severity. The rules keep no state of their own and share small readers: Text for stored
 * artefacts, Property and SettingValue with a fallback to the start snapshot, ReadPackages for
 * packages.json. A rule whose artefact is absent or does not parse stays silent, so no finding
 * does not prove that a check passed.
 */
#include "driver/report/findings.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "driver/report/device_snapshot.h"
#include "support/base/strings.h"

namespace tarnwick::report {

namespace {

using Emit = std::function<void(std::string sentence, std::string artefact, std::string key)>;

// The text of `name` as the run stored it, or null.
const std::string* Text(const ReportInput& input, std::string_view name) {
  // The pointer refers to the string inside the input's own map, so it is valid while the input
  // lives unchanged.
  auto found = input.texts.find(std::string(name));
  return found == input.texts.end() ? nullptr : &found->second;
}

// "name=value" lines of a settings listing.
std::map<std::string, std::string> ParseSettings(std::string_view text) {
  std::map<std::string, std::string> values;
  for (std::string_view line : support::Split(text, "\n")) {
    // The split is at "\n", so a listing with "\r\n" endings leaves a "\r" that would make a value
    // of "1" compare unequal.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t eq = line.find('=');
    // Only the first '=' splits the line: "a=b=c" gives the key "a" with the value "b=c". A line
    // with no '=' or with nothing before it is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace leaves an existing entry alone, so the first of two lines with the same key wins.
    values.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return values;
}

// A setting from the settings module's listing of `table`, else from the
// start snapshot (`snapshot_name`); `where` receives the artefact that showed it.
std::optional<std::string> SettingValue(const ReportInput& input, std::string_view table,
                                        const std::string& key, std::string_view snapshot_name,
                                        std::string* where) {
  // A listing that lacks the key falls through to the snapshot just as an absent listing does.
  // `where` is set only together with a returned value, so callers must test the result before
  // they use it.
  if (const std::string* text = Text(input, fmt::format("settings_{}.txt", table))) {
    auto values = ParseSettings(*text);
    if (auto found = values.find(key); found != values.end()) {
      *where = fmt::format("settings_{}.txt", table);
      return found->second;
    }
  }
  if (const std::string* value = input.start.Find(snapshot_name)) {
    *where = "device.json";
    return *value;
  }
  return std::nullopt;
}

// A property from getprop.txt, else from the start snapshot.
std::optional<std::string> Property(const ReportInput& input, const std::string& key,
                                    std::string_view snapshot_name, std::string* where) {
  // Same order as SettingValue. The two names differ because the snapshot has its own:
  // "ro.debuggable" in getprop.txt is "debuggable" there.
  if (const std::string* text = Text(input, "getprop.txt")) {
    auto props = ParseGetprop(*text);
    if (auto found = props.find(key); found != props.end()) {
      *where = "getprop.txt";
      return found->second;
    }
  }
  if (const std::string* value = input.start.Find(snapshot_name)) {
    *where = "device.json";
    return *value;
  }
  return std::nullopt;
}

// Package managers of root tools, by their package names.
constexpr std::array<std::string_view, 12> kRootManagers = {
    "com.topjohnwu.magisk", "io.github.huskydg.magisk", "io.github.vvb2060.magisk",
    "eu.chainfire.supersu", "com.noshufou.android.su",  "com.koushikdutta.superuser",
    "me.phh.superuser",     "com.kingroot.kinguser",    "com.kingo.root",
    "me.weishu.kernelsu",   "com.thirdparty.superuser", "com.genymotion.superuser"};

// Installers that are app stores.
constexpr std::array<std::string_view, 9> kStores = {
    "com.android.vending",  "com.amazon.venezia", "com.sec.android.app.samsungapps",
    "com.huawei.appmarket", "com.xiaomi.market",  "com.heytap.market",
    "com.oppo.market",      "com.bbk.appstore",   "org.fdroid.fdroid"};

// Exact, case-sensitive match: a package name that merely begins with a listed one is not in the
// list. The template takes tables of different lengths.
template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Expects a JSON array of path strings and gives each path its own finding, with the path as key.
// Elements that are not strings are skipped without stopping the rest.
void RootBinaries(const ReportInput& input, const Emit& emit) {
  const std::string* text = Text(input, "root_binaries.json");
  if (text == nullptr) return;
  // The parser owns the document that `list` and its elements point into, so it must outlive the
  // loop.
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(simdjson::padded_string(*text)).get_array().get(list) != simdjson::SUCCESS) {
    return;
  }
  for (simdjson::dom::element item : list) {
    std::string_view path;
    if (item.get_string().get(path) != simdjson::SUCCESS) continue;
    emit(fmt::format("A rooting tool was found on the phone: {}", path), "root_binaries.json",
         std::string(path));
  }
}

void Debuggable(const ReportInput& input, const Emit& emit) {
  std::string where;
  auto value = Property(input, "ro.debuggable", "debuggable", &where);
  // An absent property and a value other than "1" are treated alike: no finding.
  if (value && *value == "1") {
    emit("The phone runs a debuggable build (ro.debuggable=1): adb can run as root on it.", where,
         "ro.debuggable");
  }
}

// Looks at installed package names where RootBinaries looks at paths, so one rooted phone can be
// reported by both rules.
void RootManagers(const ReportInput& input, const Emit& emit) {
  const std::string* text = Text(input, "packages.json");
  if (text == nullptr) return;
  auto packages = ReadPackages(*text);
  if (!packages) return;
  for (const PackageFacts& p : *packages) {
    if (In(kRootManagers, p.name)) {
      emit(fmt::format("The app {} of a rooting tool is installed.", p.name), "packages.json",
           p.name);
    }
  }
}

void SelinuxPermissive(const ReportInput& input, const Emit& emit) {
  const std::string* text = Text(input, "selinux.txt");
  if (text == nullptr) return;
  const std::string_view mode = support::TrimSpace(*text);
  // The comparison ignores case, since getenforce prints "Permissive" with a capital. Text that is
  // neither word, such as "Enforcing" or an error message, gives no finding.
  if (support::EqualFold(mode, "permissive") || support::EqualFold(mode, "disabled")) {
    emit(fmt::format("SELinux is {}: the phone does not enforce its security policy.", mode),
         "selinux.txt", "getenforce");
  }
}

// Works per file, so a package with several unverified APKs gives several findings that share the
// package name as key. ReadPackages reads a missing flag as false, so a copied file whose record
// has no verification result is reported too.
void ApkSignatures(const ReportInput& input, const Emit& emit) {
  const std::string* text = Text(input, "packages.json");
  if (text == nullptr) return;
  auto packages = ReadPackages(*text);
  if (!packages) return;
  for (const PackageFacts& p : *packages) {
    for (const PackageFileFacts& f : p.files) {
      // An APK that was not copied was not checked; that is said once below.
      if (f.local_name.empty() || f.verified) continue;
      emit(fmt::format("The signature of {} ({}) failed or could not be verified: {}", f.path,
                       p.name,
                       f.certificate_error.empty() ? "no reason given" : f.certificate_error),
           "packages.json", p.name);
    }
  }
}

// The counterpart of ApkSignatures: it takes the files with an empty local_name, which that rule
// passes over, and sums them across the packages into one finding.
void ApksNotVerified(const ReportInput& input, const Emit& emit) {
  const std::string* text = Text(input, "packages.json");
  if (text == nullptr) return;
  auto packages = ReadPackages(*text);
  if (!packages) return;
  int count = 0;
  for (const PackageFacts& p : *packages) {
    for (const PackageFileFacts& f : p.files) count += f.local_name.empty() ? 1 : 0;
  }
  if (count > 0) {
    // The wording follows the count: 1 gives "1 APK file was not copied, so its signature", 3
    // gives "3 APK files were not copied, so their signature".
    emit(fmt::format("{} APK file{} not copied, so {} signature was not verified.", count,
                     count == 1 ? " was" : "s were", count == 1 ? "its" : "their"),
         "packages.json", "local_name");
  }
}

void Sideloaded(const ReportInput& input, const Emit& emit) {
  const std::string* text = Text(input, "packages.json");
  if (text == nullptr) return;
  auto packages = ReadPackages(*text);
  if (!packages) return;
  for (const PackageFacts& p : *packages) {
    // Apps that come with the system often have no installer recorded, so without this test they
    // would be reported as sideloaded.
    if (p.system) continue;
    // A missing installer shows up as an empty string, which ReadPackages also gives for an absent
    // field, or as the literal text "null".
    if (p.installer.empty() || p.installer == "null") {
      emit(fmt::format("The app {} was installed from outside a store (no installer recorded).",
                       p.name),
           "packages.json", p.name);
    } else if (!In(kStores, p.installer)) {
      emit(fmt::format("The app {} was installed by {}, which is not a known app store.", p.name,
                       p.installer),
           "packages.json", p.name);
    }
  }
}

void AdbOverWifi(const ReportInput& input, const Emit& emit) {
  std::string where;
  auto value = SettingValue(input, "global", "adb_wifi_enabled", "adb_wifi", &where);
  if (value && *value == "1") {
    emit("ADB over Wi-Fi (wireless debugging) is enabled.", where, "adb_wifi_enabled");
  }
}

struct Date {
  int year = 0, month = 0, day = 0;
};
// Accepts only the ten-character form YYYY-MM-DD. The length is tested first because the indexing
// after it relies on it.
std::optional<Date> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Reads n digits starting at `at`, or gives -1 when one is not a digit. The range tests below
  // turn that into nullopt: "2024-0x-05" yields month -1 and is refused.
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  Date d{number(0, 4), number(5, 2), number(8, 2)};
  if (d.year < 0 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return std::nullopt;
  return d;
}

void OldPatch(const ReportInput& input, const Emit& emit) {
  std::string where;
  auto value = Property(input, "ro.build.version.security_patch", "security_patch", &where);
  if (!value) return;
  auto patch = ParseDate(*value);
  // The age is measured to the acquisition date in the input, not to the current day, so
  // evaluating the same input later gives the same answer.
  auto today = ParseDate(input.acquisition_date);
  if (!patch || !today) return;
  // Counting months from year 0 makes year ends need no special case: from 2023-11 to 2024-05 is
  // 24293 - 24287 = 6.
  const int months = (today->year * 12 + today->month) - (patch->year * 12 + patch->month);
  // At a difference of 6 the day decides: a patch of 2023-11-05 is reported for 2024-05-06 but not
  // for 2024-05-05.
  if (months > 6 || (months == 6 && today->day > patch->day)) {
    emit(fmt::format("The security patch level {} is more than 6 months older than the acquisition "
                     "date {}.",
                     *value, input.acquisition_date),
         where, "ro.build.version.security_patch");
  }
}

// Checks separate settings under one rule, so one call can give several findings. The first is a
// permission and is reported at "1"; the other two switch a check on and are reported at "0".
void UnknownSources(const ReportInput& input, const Emit& emit) {
  std::string where;
  auto sources =
      SettingValue(input, "secure", "install_non_market_apps", "unknown_sources", &where);
  if (sources && *sources == "1") {
    emit("Installing apps from unknown sources is allowed.", where, "install_non_market_apps");
  }
  // `where` is reused: a value found here overwrites it, so the finding cannot name the artefact
  // of the setting before.
  auto verifier =
      SettingValue(input, "global", "package_verifier_enable", "package_verifier", &where);
  if (verifier && *verifier == "0") {
    emit("Package verification is turned off.", where, "package_verifier_enable");
  }
  std::string adb_where;
  auto adb_installs = SettingValue(input, "global", "verifier_verify_adb_installs", "", &adb_where);
  if (adb_installs && *adb_installs == "0") {
    emit("Apps installed over adb are not verified.", adb_where, "verifier_verify_adb_installs");
  }
}

void ExtraUsers(const ReportInput& input, const Emit& emit) {
  int count = 0;
  std::string where;
  std::vector<std::string> names;
  if (const std::string* text = Text(input, "users.txt")) {
    where = "users.txt";
    for (std::string_view line : support::Split(*text, "\n")) {
      line = support::TrimSpace(line);
      // The listing also has a heading and may have other lines; counting just the entries keeps
      // them out of the total.
      if (!line.starts_with("UserInfo{")) continue;
      ++count;
      // Cuts what follows the closing brace: "UserInfo{0:Owner:13} running" is kept as
      // "UserInfo{0:Owner:13}".
      names.emplace_back(line.substr(0, line.find('}') + 1));
    }
  } else if (const std::string* users = input.start.Find("users")) {
    where = "device.json";
    // The snapshot supplies a number as text. atoi gives 0 when the text does not start with one,
    // which stays below the threshold.
    count = std::atoi(users->c_str());
  }
  // One user is the normal state of a phone, so reporting starts at two.
  if (count > 1) {
    emit(fmt::format("The phone has {} users or profiles (a work profile or a second user): {}",
                     count, fmt::join(names, ", ")),
         where, "pm list users");
  }
}

void TempFiles(const ReportInput& input, const Emit& emit) {
  for (const std::string& path : input.temp_files) {
    // The run's own collector is left out by exact path. When no collector path is recorded,
    // nothing is left out.
    if (!input.collector_path.empty() && path == input.collector_path) continue;
    emit(fmt::format("The phone's temporary folder holds {}, which is not this tool's collector.",
                     path),
         "tmp/", path);
  }
}

void FailedModules(const ReportInput& input, const Emit& emit) {
  for (const ModuleRow& m : input.modules) {
    if (m.status == ModuleRow::Status::kFailed) {
      emit(fmt::format("The module {} FAILED: what it collected may be incomplete.", m.name),
           "command.log", m.name);
    }
  }
}

void CutArtefacts(const ReportInput& input, const Emit& emit) {
  for (const std::string& name : input.cut_artefacts) {
    emit(fmt::format("The artefact {} was cut short: it holds only what arrived.", name), name,
         name);
  }
}

void ClockOff(const ReportInput& input, const Emit& emit) {
  // `when` goes into both the sentence and the key, so a bad reading at the end is keyed
  // "end.clock.offset_seconds" and stays distinct from one at the start.
  auto check = [&](const std::optional<ClockReading>& clock, std::string_view when) {
    // The absolute value catches a clock that is ahead or behind. An offset of exactly 60 passes;
    // 75.5 is reported as "+75.500 s".
    if (clock && std::fabs(clock->offset_seconds) > 60) {
      emit(fmt::format("The phone's clock was off by {:+.3f} s against the host's at the {} of "
                       "the run: times the phone reports must be corrected.",
                       clock->offset_seconds, when),
           "device.json", fmt::format("{}.clock.offset_seconds", when));
    }
  };
  check(input.start.clock, "start");
  if (input.end) check(input.end->clock, "end");
}

// One row of the table. `check` is a plain function pointer, which lets the table be constexpr;
// what a rule finds leaves through Emit, not through a return value.
struct Rule {
  std::string_view name;
  Severity severity;
  void (*check)(const ReportInput&, const Emit&);
};

// The rules, each with its severity; a rule may find several things.
constexpr std::array<Rule, 15> kRules = {{
    {"root_binaries", Severity::kHigh, RootBinaries},
    {"root_manager_app", Severity::kHigh, RootManagers},
    {"selinux_not_enforcing", Severity::kHigh, SelinuxPermissive},
    {"apk_signature_failed", Severity::kHigh, ApkSignatures},
    {"module_failed", Severity::kHigh, FailedModules},
    {"debuggable_build", Severity::kMedium, Debuggable},
    {"installed_outside_store", Severity::kMedium, Sideloaded},
    {"adb_over_wifi", Severity::kMedium, AdbOverWifi},
    {"old_security_patch", Severity::kMedium, OldPatch},
    {"unknown_sources_or_no_verification", Severity::kMedium, UnknownSources},
    {"artefact_cut", Severity::kMedium, CutArtefacts},
    {"phone_clock_off", Severity::kMedium, ClockOff},
    {"extra_users", Severity::kInfo, ExtraUsers},
    {"temp_files", Severity::kInfo, TempFiles},
    {"apk_not_verified", Severity::kInfo, ApksNotVerified},
}};

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kHigh:
      return "high";
    case Severity::kMedium:
      return "medium";
    case Severity::kInfo:
      return "info";
  }
  // Reached only for a value outside the enumerators. With no default case above, a compiler can
  // warn when a new severity is not handled.
  return "info";
}

// An empty array gives an empty vector, while text that does not parse or is not an array gives
// nullopt; callers rely on the difference. Inside the array reading is lenient, and a bad field
// takes its default instead of dropping the package.
std::optional<std::vector<PackageFacts>> ReadPackages(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(simdjson::padded_string(json)).get_array().get(list) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  // A lookup on a missing key, a value of another type or an element that is not an object ends in
  // an error, which becomes an empty string here.
  auto text = [](simdjson::dom::element e, std::string_view key) {
    std::string_view v;
    return e[key].get_string().get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
  };
  // Only a JSON true counts. A missing "system" therefore reads as false, and Sideloaded then
  // examines the package.
  auto flag = [](simdjson::dom::element e, std::string_view key) {
    bool v = false;
    return e[key].get_bool().get(v) == simdjson::SUCCESS && v;
  };
  std::vector<PackageFacts> packages;
  for (simdjson::dom::element p : list) {
    PackageFacts facts{.name = text(p, "name"),
                       .installer = text(p, "installer"),
                       .system = flag(p, "system"),
                       .third_party = flag(p, "third_party"),
                       .disabled = flag(p, "disabled")};
    simdjson::dom::array files;
    // A package without a "files" array is still kept, with no files, so the rules on names and
    // installers see it.
    if (p["files"].get_array().get(files) == simdjson::SUCCESS) {
      for (simdjson::dom::element f : files) {
        PackageFileFacts file{.path = text(f, "path"),
                              .local_name = text(f, "local_name"),
                              .verified = flag(f, "verified_certificate"),
                              .certificate_error = text(f, "certificate_error")};
        simdjson::dom::element certificate;
        // `subject` stays empty when the file has no certificate or the certificate has no
        // "Subject" text.
        if (f["certificate"].get(certificate) == simdjson::SUCCESS) {
          file.subject = text(certificate, "Subject");
        }
        facts.files.push_back(std::move(file));
      }
    }
    packages.push_back(std::move(facts));
  }
  return packages;
}

std::optional<std::map<std::int64_t, int>> ProcessesByUid(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(simdjson::padded_string(json)).get_array().get(list) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::map<std::int64_t, int> counts;
  for (simdjson::dom::element p : list) {
    std::int64_t uid = -1;
    // An entry without an integer uid is left out, not counted under a placeholder. Uids 0, 0 and
    // 10012 give {0: 2, 10012: 1}.
    if (p["uid"].get_int64().get(uid) != simdjson::SUCCESS) continue;
    ++counts[uid];
  }
  return counts;
}

std::vector<Finding> EvaluateFindings(const ReportInput& input) {
  std::vector<Finding> findings;
  // One pass per severity sorts the output and keeps table order inside each level, wherever a row
  // stands in kRules. A new severity must be added to this list, or its rules would not run.
  for (Severity severity : {Severity::kHigh, Severity::kMedium, Severity::kInfo}) {
    for (const Rule& rule : kRules) {
      if (rule.severity != severity) continue;
      // The callback captures local references, which is sound because the rules call it before
      // they return and do not keep it.
      rule.check(input, [&](std::string sentence, std::string artefact, std::string key) {
        findings.push_back({std::string(rule.name), rule.severity, std::move(sentence),
                            std::move(artefact), std::move(key)});
      });
    }
  }
  return findings;
}

std::vector<std::string_view> RuleNames() {
  std::vector<std::string_view> names;
  // The views point at string literals in the constexpr table, so they stay valid after the
  // return.
  for (const Rule& rule : kRules) names.push_back(rule.name);
  return names;
}

}  // namespace tarnwick::report
