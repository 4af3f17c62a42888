// The investigator's records of whole runs against simulated phones: the
// case as given, the device snapshots, the findings a phone's data shows
// (and none it does not), and report.html, in the folder and in the archive.
#include <simdjson.h>

#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simulated_run.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::ReadFile;
using testing_support::RunBinary;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SimulatedRun;

// Both tests loop over these names, so a further record put here is looked for in the folder, in
// the manifest and in the archive.
const std::set<std::string> kRecords = {"case.json", "device.json", "findings.json", "report.html"};

// Answers three menus, one line each in the order they are asked: the backup, the intrusion logs,
// the APK downloads. The last answer leaves the APKs uncopied, which is why both tests expect one
// apk_not_verified finding.
RunOptions NoCopies() {
  RunOptions options;
  options.stdin_text = "Only SMS\nNo\nDo not download any\n";
  return options;
}

// A multiset keeps repeated rules but not their order, so a test can fix how often a rule fired
// without fixing where it stands in the list. Text that is no JSON array gives the one entry "not
// JSON", which cannot pass for an empty list of findings.
std::multiset<std::string> Rules(const std::string& findings_json) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(findings_json);
  simdjson::dom::array list;
  std::multiset<std::string> rules;
  if (parser.parse(padded).get_array().get(list) != simdjson::SUCCESS) return {"not JSON"};
  for (simdjson::dom::element f : list) {
    std::string_view rule;
    // The view points into the parser's memory, so emplace copies it into a string that outlives
    // the parser. An element without a text rule is passed over.
    if (f["rule"].get_string().get(rule) == simdjson::SUCCESS) rules.emplace(rule);
  }
  return rules;
}

// The value `name` of a snapshot ("start" or "end") in device.json, or its
// absence with the reason.
std::string DeviceValue(const std::string& device_json, const char* when, std::string_view name) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(device_json);
  simdjson::dom::array values;
  // An error travels along this chain, so unparsable text, a missing snapshot and a missing
  // "values" array all end in this one check.
  if (parser.parse(padded)[when]["values"].get_array().get(values) != simdjson::SUCCESS) {
    return "no snapshot";
  }
  for (simdjson::dom::element v : values) {
    std::string_view n, text;
    if (v["name"].get_string().get(n) != simdjson::SUCCESS || n != name) continue;
    // The leading "=" keeps a value apart from an absence: a phone answering "absent: x" would
    // give "=absent: x", and an empty answer "=" alone.
    if (v["value"].get_string().get(text) == simdjson::SUCCESS) return "=" + std::string(text);
    if (v["absent"].get_string().get(text) == simdjson::SUCCESS)
      return "absent: " + std::string(text);
  }
  return "no such value";
}

TEST(ReportRunTest, TheCleanPhoneInNormalModeGetsItsRecordsListedInTheManifest) {
  SimulatedRun run;
  // The second, empty note must survive as an entry of its own. No -evidence is given, so the
  // console and the report say "not recorded" while case.json gets no key for it.
  RunResult r = run.Run({"-case", "2026/0042", "-examiner", "A. Clerk", "-notes", "seized at 9:40",
                         "-notes", "", "-phone-change", "enabled USB debugging"},
                        NoCopies());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const fs::path folder = run.AcquisitionFolder();
  for (const std::string& name : kRecords) EXPECT_TRUE(fs::exists(folder / name)) << name;
  // The whole text is compared, which also fixes the order of the keys, the indent of four spaces
  // and the lack of a final newline.
  EXPECT_EQ(ReadFile(folder / "case.json"),
            "{\n"
            "    \"case_id\": \"2026/0042\",\n"
            "    \"examiner\": \"A. Clerk\",\n"
            "    \"notes\": [\n"
            "        \"seized at 9:40\",\n"
            "        \"\"\n"
            "    ],\n"
            "    \"phone_changes\": [\n"
            "        \"enabled USB debugging\"\n"
            "    ]\n"
            "}");
  EXPECT_THAT(r.out, HasSubstr("\nCase: 2026/0042; examiner: A. Clerk; evidence: not recorded\n"
                               "Case note: seized at 9:40\nCase note: \n"
                               "Change made to the phone: enabled USB debugging\n"));
  // The manifest lists them, and the report is named last before the end.
  const std::string manifest = ReadFile(folder / "hashes.csv");
  for (const std::string& name : kRecords) EXPECT_THAT(manifest, HasSubstr(name)) << name;
  EXPECT_THAT(r.out, HasSubstr("\nReport: " + folder.filename().string() +
                               "/report.html\nAcquisition completed.\n"));

  const std::string device = ReadFile(folder / "device.json");
  for (const char* when : {"start", "end"}) {
    SCOPED_TRACE(when);
    EXPECT_EQ(DeviceValue(device, when, "serial"), "=3C291FDJH009TX");
    EXPECT_EQ(DeviceValue(device, when, "model"), "=Fenwick 8");
    EXPECT_EQ(DeviceValue(device, when, "sdk"), "=34");
    EXPECT_EQ(DeviceValue(device, when, "security_patch"), "=2024-02-05");
    EXPECT_EQ(DeviceValue(device, when, "battery_level"), "=81");
    EXPECT_EQ(DeviceValue(device, when, "battery_state"), "=charging");
    EXPECT_EQ(DeviceValue(device, when, "airplane_mode"), "=0");
    EXPECT_EQ(DeviceValue(device, when, "users"), "=1");
    EXPECT_EQ(DeviceValue(device, when, "uptime_seconds"), "=273640.52");
    // Two kinds of absence are told apart: a setting the phone reports as null, and a property it
    // did not give.
    EXPECT_EQ(DeviceValue(device, when, "adb_wifi"),
              "absent: not set on the phone (the setting is null)");
    EXPECT_EQ(DeviceValue(device, when, "vbmeta_device_state"), "absent: not given by the phone");
  }
  // The offset is stored as JSON text, not as a number. Only its presence is checked here, not its
  // size.
  EXPECT_THAT(device, HasSubstr("\"offset_seconds\": \""));
  // What the clean phone's data shows: its patch of early 2024, and APKs not
  // copied (so not verified); nothing else.
  EXPECT_EQ(Rules(ReadFile(folder / "findings.json")),
            (std::multiset<std::string>{"old_security_patch", "apk_not_verified"}));

  const std::string html = ReadFile(folder / "report.html");
  for (const char* text :
       {"<td>3C291FDJH009TX</td>", "<td>Fenwick 8</td>", "<td>2026/0042</td>",
        "<th>Evidence (exhibit or seal)</th><td class=\"absent\">not recorded</td>",
        "<td>enabled USB debugging</td>", "hashes.csv in the acquisition folder holds the manifest",
        "<td>com.android.vending</td>", "<td>org.fenwick.notes</td>", "<td>u0_a123</td>"}) {
    EXPECT_THAT(html, HasSubstr(text));
  }
  for (const char* module : {"backup", "getprop", "files", "temp"}) {
    EXPECT_THAT(html, HasSubstr(std::string("<tr><td>") + module + "</td><td>OK</td>"));
  }
  EXPECT_THAT(html, Not(HasSubstr("INTERRUPTED")));
}

TEST(ReportRunTest, APhoneWithTracesInStreamingModeGetsEachFindingAndHostileTextEscaped) {
  SimulatedRun run("traces.json");
  // With a key written, the run leaves an encrypted .zip.age archive in the program's folder, so
  // the records must be decrypted with this identity before they can be read.
  const std::string identity = run.WriteKey();
  RunResult r =
      run.Run({"-examiner", "Eve \x1b]0;owned\x07</table>\xff", "-evidence", "SEAL-7"}, NoCopies());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  // On screen the examiner's text is escaped like any other.
  EXPECT_THAT(r.out,
              HasSubstr("examiner: Eve \\x1b]0;owned\\x07</table>\\xff; evidence: SEAL-7\n"));
  fs::path archive;
  for (const auto& e : fs::directory_iterator(run.program_dir())) {
    if (e.path().string().ends_with(".zip.age")) archive = e.path();
  }
  ASSERT_FALSE(archive.empty());
  EXPECT_THAT(r.out, HasSubstr("\nReport: report.html in " + archive.string() +
                               "\nAcquisition completed.\n"));
  const std::string zip = run.path("out.zip").string();
  ASSERT_EQ(testing_support::AgeDecrypt(identity, archive.string(), zip), "");
  std::vector<std::string> names = testing_support::ZipNames(zip);
  // A name that is not found gets the index names.size(). No index is greater, so a record missing
  // from the archive fails the comparison below.
  const auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  for (const std::string& name : kRecords) {
    EXPECT_LT(at(name), at("entries.sha256")) << name;
  }
  // With -p unzip writes the entry's bytes to standard output, so nothing is unpacked to disk.
  auto entry = [&](const char* name) { return RunBinary("/usr/bin/unzip", {"-p", zip, name}).out; };
  EXPECT_THAT(entry("case.json"), HasSubstr("\"examiner\": \"Eve \\u001b]0;owned\\u0007\\u003c/"
                                            "table\\u003e\\ufffd\""));
  // The replacement character above no longer tells which byte was given, so the exact bytes are
  // kept in hex as well: "Eve " is 45766520 and the last byte is ff.
  EXPECT_THAT(entry("case.json"), HasSubstr("\"examiner\": \"45766520"
                                            "1b5d303b6f776e6564073c2f7461626c653eff\""));

  // A rule can give several findings, as root_binaries does here, while temp_files and
  // apk_not_verified come once each. A changed count fails just as a missing rule does.
  EXPECT_EQ(
      Rules(entry("findings.json")),
      (std::multiset<std::string>{
          "root_binaries", "root_binaries", "root_manager_app", "selinux_not_enforcing",
          "debuggable_build", "installed_outside_store", "installed_outside_store", "adb_over_wifi",
          "old_security_patch", "unknown_sources_or_no_verification",
          "unknown_sources_or_no_verification", "extra_users", "temp_files", "apk_not_verified"}));
  const std::string device = entry("device.json");
  EXPECT_EQ(DeviceValue(device, "start", "battery_level"), "=12");
  EXPECT_EQ(DeviceValue(device, "start", "battery_state"), "=discharging");
  EXPECT_EQ(DeviceValue(device, "end", "users"), "=2");
  EXPECT_EQ(DeviceValue(device, "start", "vbmeta_device_state"), "=unlocked");

  const std::string html = entry("report.html");
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("</table>\xff")));
  // Text from the phone is made harmless in two ways: markup becomes entities, and the escape
  // character becomes the four visible characters \x1b.
  EXPECT_THAT(html,
              HasSubstr("Fenwick 8 &lt;/table&gt;&lt;script&gt;alert(1)&lt;/script&gt;\\x1b[2J"));
  EXPECT_THAT(html, HasSubstr("<td>org.shady.&lt;b&gt;app&lt;/b&gt;</td>"));
  // The byte ff, which is not valid UTF-8, appears in the page as the replacement character (ef bf
  // bd in UTF-8), whereas the console shows it as \xff.
  EXPECT_THAT(html, HasSubstr("Eve \\x1b]0;owned\\x07&lt;/table&gt;\xef\xbf\xbd"));
  EXPECT_THAT(html, HasSubstr("The archive&#39;s entry entries.sha256 holds the SHA-256"));
  EXPECT_THAT(html, HasSubstr("/data/local/tmp/frida-server"));
}

}  // namespace
