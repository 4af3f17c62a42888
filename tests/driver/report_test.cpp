// The investigator's records in-process: the device snapshot read from the
// phone's answers, each finding rule with an input that fires it and one
// that does not, case.json kept exact, and report.html holding hostile text
// only escaped.
#include <algorithm>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/report/device_snapshot.h"
#include "driver/report/findings.h"
#include "driver/report/records.h"
#include "driver/report/report_html.h"

namespace tarnwick::report {
namespace {

using testing::HasSubstr;
using testing::Not;

// The patch date lies within six months of the acquisition date in Clean(), and ro.debuggable is
// 0, so neither rule fires. There is no brand or manufacturer line: Answers() adds the
// manufacturer, and the missing brand serves a case of its own.
const std::string kGetprop =
    "[ro.build.version.release]: [14]\n[ro.build.version.sdk]: [34]\n"
    "[ro.build.version.security_patch]: [2026-10-05]\n[ro.debuggable]: [0]\n"
    "[ro.product.model]: [Fenwick 8]\n[ro.serialno]: [3C291FDJH009TX]\n";

// The first package is quiet because it came from the store and its certificate is verified. The
// second has the installer "null", which would count as outside the store, but it is a system
// package and so is not reported.
const std::string kPackages = R"([
    {"name": "org.fenwick.notes", "files": [{"path": "/data/app/notes/base.apk",
      "local_name": "apks/org.fenwick.notes.apk", "verified_certificate": true,
      "certificate": {"Subject": "CN=Fenwick"}, "certificate_error": ""}],
     "installer": "com.android.vending", "uid": 10123, "disabled": false, "system": false,
     "third_party": true},
    {"name": "com.android.vending", "files": [], "installer": "null", "uid": 10087,
     "disabled": false, "system": true, "third_party": false}
])";

// A clean phone: nothing for any rule.
ReportInput Clean() {
  ReportInput in;
  in.acquisition_date = "2026-12-21";
  // The texts are keyed by artefact name. A case that assigns one replaces all of it, so a
  // getprop.txt with a single line also loses the other properties.
  in.texts = {{"getprop.txt", kGetprop},
              {"selinux.txt", "Enforcing"},
              {"settings_global.txt", "adb_enabled=1\nadb_wifi_enabled=0\nwifi_on=1\n"},
              {"settings_secure.txt", "android_id=8f3c\n"},
              {"packages.json", kPackages},
              {"root_binaries.json", "[]"},
              {"users.txt", "Users:\n\tUserInfo{0:Owner:c13} running"}};
  in.modules = {{.name = "getprop"}, {.name = "temp"}};
  in.collector_path = "/data/local/tmp/collector";
  // The listing holds the collector itself. It must equal collector_path, as only then is it taken
  // for the tool's own file and not for a trace.
  in.temp_files = {"/data/local/tmp/collector"};
  // Only the start snapshot gets a clock reading. The end snapshot stays unset, so a case that
  // needs one must create it first.
  in.start.clock = ClockReading{.offset_seconds = 0.2};
  return in;
}

// Order and repeats are kept as EvaluateFindings returns them, so ElementsAre on the result checks
// the count and the order too.
std::vector<std::string> Fired(const ReportInput& in) {
  std::vector<std::string> rules;
  for (const Finding& f : EvaluateFindings(in)) rules.push_back(f.rule);
  return rules;
}

TEST(FindingsTest, EachRuleFiresOnItsTraceAndNotOnTheCleanPhone) {
  // The base must be silent first, or a finding in a case below could come from Clean() and not
  // from the change.
  EXPECT_THAT(Fired(Clean()), testing::IsEmpty());
  struct Case {
    const char* rule;
    std::function<void(ReportInput&)> change;
  };
  const Case cases[] = {
      {"root_binaries",
       [](ReportInput& in) { in.texts["root_binaries.json"] = R"(["/sbin/su"])"; }},
      {"root_manager_app",
       [](ReportInput& in) {
         // The installer is the store, so that the package is reported for its name alone. Any
         // other installer would add installed_outside_store and break the check for a single
         // finding.
         in.texts["packages.json"] =
             R"([{"name": "com.topjohnwu.magisk", "files": [], "installer": "com.android.vending",
                  "system": false}])";
       }},
      {"selinux_not_enforcing", [](ReportInput& in) { in.texts["selinux.txt"] = "Permissive\n"; }},
      {"selinux_not_enforcing", [](ReportInput& in) { in.texts["selinux.txt"] = "Disabled"; }},
      {"apk_signature_failed",
       [](ReportInput& in) {
         // local_name is filled in, so a copy was made and its check failed. The next case has the
         // same false verified_certificate with an empty local_name: nothing was copied, which
         // gives apk_not_verified instead.
         in.texts["packages.json"] =
             R"([{"name": "a.b", "installer": "com.android.vending", "files": [{"path": "/x.apk",
                  "local_name": "apks/a.b.apk", "verified_certificate": false,
                  "certificate_error": "digest mismatch"}]}])";
       }},
      {"apk_not_verified",
       [](ReportInput& in) {
         in.texts["packages.json"] =
             R"([{"name": "a.b", "installer": "com.android.vending", "files": [{"path": "/x.apk",
                  "local_name": "", "verified_certificate": false}]}])";
       }},
      {"module_failed", [](ReportInput& in) { in.modules[0].status = ModuleRow::Status::kFailed; }},
      {"debuggable_build",
       [](ReportInput& in) { in.texts["getprop.txt"] = "[ro.debuggable]: [1]\n"; }},
      {"debuggable_build",
       [](ReportInput& in) {
         // Without getprop.txt the rule falls back on the value named "debuggable" in the start
         // snapshot, so a run that skipped that artefact can still report it.
         in.texts.erase("getprop.txt");
         in.start.values.push_back({.name = "debuggable", .value = "1"});
       }},
      {"installed_outside_store",
       [](ReportInput& in) {
         in.texts["packages.json"] =
             R"([{"name": "evil.app", "installer": "null", "files": [], "system": false}])";
       }},
      {"installed_outside_store",
       [](ReportInput& in) {
         // The phone's own package installer counts as outside the store, just like "null". The
         // line break inside the raw string is plain white space to JSON.
         in.texts["packages.json"] = R"([{"name": "evil.app", "installer":
             "com.google.android.packageinstaller", "files": [], "system": false}])";
       }},
      {"adb_over_wifi",
       [](ReportInput& in) { in.texts["settings_global.txt"] = "adb_wifi_enabled=1\n"; }},
      {"old_security_patch",
       [](ReportInput& in) {
         // The patch is more than six months older than the acquisition date 2026-12-21. The text
         // has no ro.debuggable line, and that absence fires nothing.
         in.texts["getprop.txt"] = "[ro.build.version.security_patch]: [2026-06-01]\n";
       }},
      {"unknown_sources_or_no_verification",
       [](ReportInput& in) { in.texts["settings_secure.txt"] = "install_non_market_apps=1\n"; }},
      {"unknown_sources_or_no_verification",
       [](ReportInput& in) { in.texts["settings_global.txt"] = "package_verifier_enable=0\n"; }},
      {"artefact_cut", [](ReportInput& in) { in.cut_artefacts = {"logs/proc/kmsg"}; }},
      {"phone_clock_off", [](ReportInput& in) { in.start.clock->offset_seconds = -61; }},
      {"phone_clock_off",
       [](ReportInput& in) {
         // Clean() leaves the end snapshot empty, so it has to be created before its clock can be
         // set. The case before uses -61 at the start: the offset counts in both directions and in
         // both snapshots.
         in.end = DeviceSnapshot{};
         in.end->clock = ClockReading{.offset_seconds = 3600};
       }},
      {"extra_users",
       [](ReportInput& in) {
         // The users are counted by their UserInfo entries. One entry, as in Clean(), is the
         // normal state; the second one makes the finding.
         in.texts["users.txt"] =
             "Users:\n\tUserInfo{0:Owner:c13} running\n\tUserInfo{10:Work profile:1030} running";
       }},
      {"temp_files",
       [](ReportInput& in) { in.temp_files.push_back("/data/local/tmp/frida-server"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case starts from a fresh input, so changes do not add up from one case to the next.
    ReportInput in = Clean();
    c.change(in);
    // Exactly one finding is allowed, so a change that also sets off a second rule fails here.
    EXPECT_THAT(Fired(in), testing::ElementsAre(c.rule));
  }
  // Every rule of the table has its case above.
  for (std::string_view rule : RuleNames()) {
    // This is the check in the other direction: a rule added to RuleNames() without a case above
    // fails here by name. Comparing with a string_view compares the text, not the pointers.
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) {
      return c.rule == rule;
    })) << rule;
  }
}

TEST(FindingsTest, APatchWithinSixMonthsAndASmallClockOffsetAreNoFinding) {
  struct Case {
    const char* patch;
    const char* date;
    bool old;
  };
  // The limit goes by calendar months, not by a number of days. From 2026-06-21 to 2026-12-21 is
  // 183 days and not old, yet from 2025-12-31 to 2026-07-01 is only 182 days and old, so no fixed
  // count of days fits both. A patch that is no date gives no finding.
  const Case cases[] = {
      {"2026-06-21", "2026-12-21", false}, {"2026-06-20", "2026-12-21", true},
      {"2026-01-05", "2026-07-04", false}, {"2025-12-31", "2026-07-01", true},
      {"garbage", "2026-07-01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    ReportInput in = Clean();
    in.acquisition_date = c.date;
    in.texts["getprop.txt"] = std::string("[ro.build.version.security_patch]: [") + c.patch + "]\n";
    EXPECT_EQ(!Fired(in).empty(), c.old);
  }
  ReportInput in = Clean();
  // Just under a minute is quiet, while the 61 seconds of the table above fire, so the limit lies
  // between the two.
  in.start.clock->offset_seconds = 59.9;
  EXPECT_THAT(Fired(in), testing::IsEmpty());
}

TEST(FindingsTest, FindingsComeHighestSeverityFirst) {
  ReportInput in = Clean();
  // The changes are made with the least severe first, so the expected order below is the reverse
  // of the order in which they were put in.
  in.temp_files.push_back("/data/local/tmp/x");
  in.texts["settings_global.txt"] = "adb_wifi_enabled=1\n";
  in.texts["selinux.txt"] = "Permissive";
  EXPECT_THAT(Fired(in),
              testing::ElementsAre("selinux_not_enforcing", "adb_over_wifi", "temp_files"));
}

SnapshotAnswers Answers() {
  SnapshotAnswers a;
  // The manufacturer is added here but no brand, which leaves "brand" as the property the phone
  // did not give.
  a.getprop.text = kGetprop + "[ro.product.manufacturer]: [Fenwick]\n";
  a.airplane_mode.text = "0\n";
  a.wifi.text = "1\n";
  a.adb_wifi.text = "null\n";
  a.unknown_sources.text = "null\n";
  a.package_verifier.text = "1\n";
  // Status 2 is read as charging and the level as it stands. Lines such as "AC powered" must not
  // disturb either.
  a.battery.text =
      "Current Battery Service state:\n  AC powered: false\n  status: 2\n  level: 85\n";
  // Only the first number is the uptime; the second must not be taken for it.
  a.uptime.text = "273640.52 1723935.28\n";
  a.users.text = "Users:\n\tUserInfo{0:Owner:c13} running\n";
  a.adb_serial = "3C291FDJH009TX";
  return a;
}

// Gives "=" and the value, or "absent: " and the reason, so one expected string in the table
// covers both outcomes.
std::string ValueOf(const DeviceSnapshot& s, std::string_view name) {
  for (const DeviceValue& v : s.values) {
    if (v.name == name) return v.value ? "=" + *v.value : "absent: " + v.absent_reason;
  }
  return "no such value";
}

TEST(DeviceSnapshotTest, ValuesComeFromTheAnswersOrAreAbsentWithTheReason) {
  // The time is fixed so that boot_time can be worked out as the time taken less the uptime.
  // 273640.52 s is 3 days, 4 hours and 40.52 seconds, and 2026-12-21 12:00:00 less that is
  // 2026-12-18T07:59:19.48Z.
  const auto taken =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + std::chrono::hours(12);
  struct Case {
    const char* name;
    std::function<void(SnapshotAnswers&)> change;
    const char* value;
    std::string expected;
  };
  // An answer outside what a value may be is refused and quoted in the reason, as the battery
  // level 300 is, with control characters made visible. An answer with no usable line at all, as
  // for the uptime, gives the reason without a quote.
  const Case cases[] = {
      {"plain", {}, "model", "=Fenwick 8"},
      {"plain", {}, "sdk", "=34"},
      {"plain", {}, "battery_level", "=85"},
      {"plain", {}, "battery_state", "=charging"},
      {"plain", {}, "users", "=1"},
      {"plain", {}, "wifi", "=1"},
      {"plain", {}, "uptime_seconds", "=273640.52"},
      {"plain", {}, "boot_time", "=2026-12-18T07:59:19.48Z"},
      {"plain", {}, "adb_serial", "=3C291FDJH009TX"},
      {"setting null", {}, "adb_wifi", "absent: not set on the phone (the setting is null)"},
      {"missing property", {}, "brand", "absent: not given by the phone"},
      {"garbage sdk",
       [](SnapshotAnswers& a) { a.getprop.text = "[ro.build.version.sdk]: [<script>]\n"; }, "sdk",
       "absent: not given by the phone: unexpected value \"<script>\""},
      {"garbage patch",
       [](SnapshotAnswers& a) { a.getprop.text = "[ro.build.version.security_patch]: [soon]\n"; },
       "security_patch", "absent: not given by the phone: unexpected value \"soon\""},
      {"getprop failed",
       [](SnapshotAnswers& a) {
         // With no text at all, the error of the failed command becomes the reason.
         a.getprop.text.reset();
         a.getprop.error = "device offline";
       },
       "model", "absent: not given by the phone: device offline"},
      {"garbage battery", [](SnapshotAnswers& a) { a.battery.text = "level: 300\nstatus: 9\n"; },
       "battery_level", "absent: not given by the phone: unexpected value \"300\""},
      {"no uptime", [](SnapshotAnswers& a) { a.uptime.text = "cat: /proc/uptime: denied\n"; },
       "uptime_seconds", "absent: not given by the phone"},
      {"setting garbage", [](SnapshotAnswers& a) { a.wifi.text = "\x1b[2J"; }, "wifi",
       "absent: not given by the phone: unexpected value \"\\x1b[2J\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    SnapshotAnswers answers = Answers();
    // The plain cases have no change, and calling an empty std::function would throw.
    if (c.change) c.change(answers);
    EXPECT_EQ(ValueOf(SnapshotFromAnswers(answers, taken), c.value), c.expected);
  }
}

TEST(CaseJsonTest, GivenOptionsOnlyExactlyAsGiven) {
  EXPECT_EQ(*CaseJson({}), "{}");
  // The length 6 counts the bytes A, ff, <, b, > and 1b. The evidence is left out and must not
  // appear as a key.
  CaseRecord record{.case_id = "2026/0042",
                    .examiner = std::string("A\xff<b>\x1b", 6),
                    .notes = {"", "\"two\""},
                    .phone_changes = {"enabled USB debugging"}};
  EXPECT_EQ(*CaseJson(record),
            "{\n"
            "    \"case_id\": \"2026/0042\",\n"
            "    \"examiner\": \"A\\ufffd\\u003cb\\u003e\\u001b\",\n"
            "    \"notes\": [\n"
            "        \"\",\n"
            "        \"\\\"two\\\"\"\n"
            "    ],\n"
            "    \"phone_changes\": [\n"
            "        \"enabled USB debugging\"\n"
            "    ],\n"
            "    \"exact_bytes_hex\": {\n"
            "        \"examiner\": \"41ff3c623e1b\"\n"
            "    }\n"
            "}");
}

TEST(ReportHtmlTest, HostileTextIsShownEscapedAndMissingCaseIsNotRecorded) {
  ReportInput in = Clean();
  // A note of 102400 characters must appear in the report in one piece, neither cut nor wrapped,
  // or the find below fails.
  const std::string big(100 * 1024, 'x');
  in.case_record.examiner = "</table><script>alert(1)</script>";
  in.case_record.notes = {big, "bad \xff\xfe bytes \x1b[31m"};
  // The quote and bracket at the start would close an attribute and its tag if the value were
  // written raw, so quotes must be escaped as well as brackets.
  in.start.values.push_back({.name = "model",
                             .label = "Model",
                             .source = "getprop ro.product.model",
                             .value = "\"><img src=x onerror=alert(1)>"});
  in.texts["packages.json"] =
      R"([{"name": "<script>evil</script>", "installer": "null", "files": [], "system": false}])";
  const std::string html = ReportHtml(in, EvaluateFindings(in));
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  // This also binds the report's own markup: it may not put a tag directly after a closing table,
  // or the check fails without any hostile text.
  EXPECT_THAT(html, Not(HasSubstr("</table><")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, HasSubstr("&lt;/table&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(html, HasSubstr("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(html, HasSubstr("bad \xef\xbf\xbd\xef\xbf\xbd bytes \\x1b[31m"));
  EXPECT_NE(html.find(big), std::string::npos);
  EXPECT_THAT(html, HasSubstr("<th>Case</th><td class=\"absent\">not recorded</td>"));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;evil&lt;/script&gt;"));
  // The page must stand alone, with no address or link in it, so even a harmless one in the
  // report's own markup fails here.
  EXPECT_THAT(html, Not(HasSubstr("://")));
  EXPECT_THAT(html, Not(HasSubstr("href")));
  // One table opened for each one closed: no text ended one early.
  auto count = [&](std::string_view what) {
    size_t n = 0;
    // The search moves on by one after each hit. "<table" does not match inside "</table>" because
    // of the slash, so openings and closings are counted apart.
    for (size_t at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<table"), count("</table>"));
}

TEST(ReportHtmlTest, AnInterruptedOrFailedRunSaysSoAtTheTop) {
  ReportInput in = Clean();
  in.interrupted = true;
  EXPECT_THAT(ReportHtml(in, {}), HasSubstr("This acquisition was INTERRUPTED"));
  // The flag is cleared so that the second notice can only come from the failed flag.
  in.interrupted = false;
  in.failed = true;
  EXPECT_THAT(ReportHtml(in, {}), HasSubstr("This acquisition is INCOMPLETE"));
}

}  // namespace
}  // namespace tarnwick::report
