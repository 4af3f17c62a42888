/*
 * Builds the whole report page as one string from a filled ReportInput and the findings.
 * ReportHtml writes the head and the status paragraph, then calls the section functions in page
 * order, and each appends its heading and tables to the same string. The sections put rows
 * together from small helpers that return finished markup; text is escaped where a cell or heading
 * is made, and Row joins the pieces as they are. The package and process sections first parse JSON
 * text the run kept in `texts`, and print a sentence in place of the table when they get nothing
 * from it. Nothing is stored or logged here; the caller saves the returned string.
 */
#include "driver/report/report_html.h"

#include <map>

#include <fmt/format.h>

#include "support/base/html.h"

namespace tarnwick::report {

namespace {

using support::HtmlEscape;

// Marks a case field that was not given. A field given as an empty text is present, so it shows an
// empty cell instead of these words.
constexpr std::string_view kNotRecorded = "not recorded";

// The class names are the ones the code below passes to Cell, so a rename has to be made in both
// places. `pre-wrap` keeps line breaks and runs of spaces in values as they came. Cells may break
// anywhere, so that a long path does not widen the table past the page; the severity classes turn
// that off again to keep their short words whole.
constexpr std::string_view kStyle = R"(
body { font-family: serif; margin: 2em; color: #000; background: #fff; }
h1 { font-size: 1.6em; border-bottom: 2px solid #000; }
h2 { font-size: 1.25em; margin-top: 1.6em; border-bottom: 1px solid #888; }
table { border-collapse: collapse; margin: 0.5em 0; width: 100%; }
th, td { border: 1px solid #888; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
td { overflow-wrap: anywhere; white-space: pre-wrap; }
th { background: #eee; }
table.facts th { width: 14em; }
.status { border: 2px solid #a00; padding: 0.5em; font-weight: bold; }
.high { color: #a00; font-weight: bold; overflow-wrap: normal; }
.medium { color: #850; font-weight: bold; overflow-wrap: normal; }
.absent { color: #555; font-style: italic; }
@media print { body { margin: 0; } h2 { page-break-after: avoid; } tr { page-break-inside: avoid; } }
)";

// A table cell; `text` is escaped.
std::string Cell(std::string_view text, std::string_view css = {}) {
  if (css.empty()) return "<td>" + HtmlEscape(text) + "</td>";
  // `css` goes into the attribute unescaped, so it must be a fixed class name and not text from
  // the phone or the command line.
  return fmt::format("<td class=\"{}\">{}</td>", css, HtmlEscape(text));
}

// The cells are finished markup and are joined without escaping: a caller passes the result of
// Cell or one of its relatives, or a literal `<th>`, and escapes by itself whatever it puts inside
// a literal.
std::string Row(std::initializer_list<std::string> cells) {
  std::string row = "<tr>";
  for (const std::string& c : cells) row += c;
  return row + "</tr>\n";
}

std::string Heads(std::initializer_list<std::string_view> heads) {
  std::string row = "<tr>";
  for (std::string_view h : heads) row += "<th>" + HtmlEscape(h) + "</th>";
  return row + "</tr>\n";
}

std::string OptionalCell(const std::optional<std::string>& value) {
  return value ? Cell(*value) : Cell(kNotRecorded, "absent");
}

// Each value is escaped by itself and the `<br>` is added afterwards; escaping the joined text
// would print the tag. The values "a<b" and "c" give `a&lt;b<br>c` in one cell.
std::string ListCell(const std::vector<std::string>& values) {
  if (values.empty()) return Cell(kNotRecorded, "absent");
  std::string cell = "<td>";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) cell += "<br>";
    cell += HtmlEscape(values[i]);
  }
  return cell + "</td>";
}

// A null pointer means there is no value to look at (no closing snapshot, or none of that name in
// it) and reads "not taken". A value that was asked for but not given shows its own reason
// instead, so the two cases stay distinct.
std::string ValueCell(const DeviceValue* v) {
  if (v == nullptr) return Cell("not taken", "absent");
  if (v->value) return Cell(*v->value);
  return Cell(v->absent_reason, "absent");
}

std::string ClockCell(const DeviceSnapshot* s) {
  if (s == nullptr) return Cell("not taken", "absent");
  if (!s->clock) return Cell(s->clock_absent_reason, "absent");
  // The `+` in the format prints the sign for positive offsets too: 1.5 is shown as "+1.500 s" and
  // -0.25 as "-0.250 s".
  return Cell(fmt::format("{} (host {}, offset {:+.3f} s, uncertainty {:.3f} s)",
                          s->clock->phone_utc, s->clock->host_utc, s->clock->offset_seconds,
                          s->clock->uncertainty_seconds));
}

std::string_view StatusText(ModuleRow::Status status) {
  switch (status) {
    case ModuleRow::Status::kOk:
      return "OK";
    case ModuleRow::Status::kFailed:
      return "FAILED";
    case ModuleRow::Status::kNotRun:
      return "NOT RUN";
  }
  // Reached only by a value that is none of the enumerators. With no `default` in the switch, a
  // compiler can warn when a new status is added without a text.
  return "";
}

// Android's fixed user ids, and the app ids of user 0 and others.
std::string UidName(std::int64_t uid) {
  static const std::map<std::int64_t, std::string_view> kFixed = {
      {0, "root"},     {1000, "system"}, {1001, "radio"},       {1002, "bluetooth"},
      {1013, "media"}, {1036, "logd"},   {1041, "audioserver"}, {1047, "cameraserver"},
      {2000, "shell"}, {9999, "nobody"}};
  if (auto found = kFixed.find(uid); found != kFixed.end()) return std::string(found->second);
  // Above 10000 a uid is split into the user (uid / 100000) and the app id (uid % 100000). 10123
  // gives user 0 and app 10123, so "u0_a123"; 1010123 gives "u10_a123". An app id outside 10000 to
  // 19999 gets the plain form: 1001000 leaves app id 1000 and is shown as "uid 1001000", and so is
  // a small uid that the table lacks.
  if (uid >= 10000) {
    const std::int64_t user = uid / 100000;
    const std::int64_t app = uid % 100000;
    if (app >= 10000 && app < 20000) return fmt::format("u{}_a{}", user, app - 10000);
  }
  return fmt::format("uid {}", uid);
}

void CaseSection(std::string& out, const ReportInput& in) {
  out += "<h2 id=\"case\">Case and acquisition</h2>\n<table class=\"facts\">\n";
  const CaseRecord& c = in.case_record;
  out += Row({"<th>Case</th>", OptionalCell(c.case_id)});
  out += Row({"<th>Examiner</th>", OptionalCell(c.examiner)});
  out += Row({"<th>Evidence (exhibit or seal)</th>", OptionalCell(c.evidence)});
  out += Row({"<th>Notes</th>", ListCell(c.notes)});
  out += Row({"<th>Changes made to the phone</th>", ListCell(c.phone_changes)});
  out += Row({"<th>Acquisition UUID</th>", Cell(in.uuid)});
  out += Row({"<th>Tool version</th>", Cell(in.tool_version)});
  out += Row({"<th>Started (UTC)</th>", Cell(in.started_utc)});
  out += Row({"<th>Ended (UTC)</th>", Cell(in.ended_utc)});
  out += Row({"<th>Mode</th>", Cell(in.streaming ? "streaming: one encrypted archive"
                                                 : "normal: an acquisition folder")});
  out += Row({"<th>Location</th>", Cell(in.location)});
  std::string options;
  // The separator is left out while the text is still empty, so "-a" and "-b" become "-a -b" with
  // no leading space. A run without arguments shows "none".
  for (const std::string& a : in.arguments) options += (options.empty() ? "" : " ") + a;
  out += Row({"<th>Options</th>", options.empty() ? Cell("none", "absent") : Cell(options)});
  out += "</table>\n";
}

void FindingsSection(std::string& out, const std::vector<Finding>& findings) {
  out += "<h2 id=\"findings\">Findings</h2>\n";
  if (findings.empty()) {
    out += "<p>No rule found anything to point out.</p>\n";
    return;
  }
  out += "<table>\n" + Heads({"Severity", "Finding", "Artefact", "Key"});
  for (const Finding& f : findings) {
    const std::string_view severity = SeverityName(f.severity);
    // The severity's name doubles as its CSS class. "info" has no style of its own and gets a
    // plain cell; a renamed or added severity needs a matching class in kStyle.
    out += Row({Cell(severity, severity == "info" ? "" : severity), Cell(f.sentence),
                Cell(f.artefact), Cell(f.key)});
  }
  out += "</table>\n";
}

void DeviceSection(std::string& out, const ReportInput& in) {
  out += "<h2 id=\"device\">Device</h2>\n<table class=\"facts\">\n";
  out += Heads({"Value", "At the start", "At the end", "Source"});
  // Points into the input, which outlives this call; null when the run has no closing snapshot,
  // and then the whole "At the end" column reads "not taken".
  const DeviceSnapshot* end = in.end ? &*in.end : nullptr;
  out += Row({"<th>Snapshot taken (UTC)</th>", Cell(in.start.taken_utc),
              end ? Cell(end->taken_utc) : Cell("not taken", "absent"), Cell("host clock")});
  for (const DeviceValue& v : in.start.values) {
    // The closing value is matched by name, not by position, so the two snapshots need not hold
    // their values in the same order. The rows, their labels and their sources come from the start
    // snapshot.
    const DeviceValue* at_end = nullptr;
    if (end != nullptr) {
      for (const DeviceValue& e : end->values) {
        if (e.name == v.name) at_end = &e;
      }
    }
    out += Row(
        {"<th>" + HtmlEscape(v.label) + "</th>", ValueCell(&v), ValueCell(at_end), Cell(v.source)});
  }
  out += Row({"<th>Phone clock</th>", ClockCell(&in.start), ClockCell(end), Cell("date +%s.%N")});
  out += "</table>\n";
}

void ModuleSection(std::string& out, const ReportInput& in) {
  out += "<h2 id=\"modules\">Modules</h2>\n<table>\n";
  out += Heads(
      {"Module", "Status", "Duration (s)", in.streaming ? "Entries" : "Files", "Bytes", "Remark"});
  for (const ModuleRow& m : in.modules) {
    // A module that did not run gets empty figures instead of zeros, so a 0 in the table means
    // that it ran and counted nothing.
    const bool ran = m.status != ModuleRow::Status::kNotRun;
    out += Row({Cell(m.name),
                Cell(StatusText(m.status), m.status == ModuleRow::Status::kOk ? "" : "high"),
                Cell(ran ? fmt::format("{:.3f}", m.seconds) : ""),
                Cell(ran ? std::to_string(m.items) : ""), Cell(ran ? std::to_string(m.bytes) : ""),
                Cell(m.note)});
  }
  out += "</table>\n";
  if (!in.cut_artefacts.empty()) {
    out += "<p>Artefacts cut short (they hold only what arrived):</p>\n<ul>\n";
    for (const std::string& name : in.cut_artefacts) out += "<li>" + HtmlEscape(name) + "</li>\n";
    out += "</ul>\n";
  }
}

void PackageSection(std::string& out, const ReportInput& in) {
  out += "<h2 id=\"packages\">Packages</h2>\n";
  auto text = in.texts.find("packages.json");
  // Stays empty both when the artefact is not among the texts and when its text does not parse. An
  // inventory that parses but lists no package still gets a table, with only its headings.
  std::optional<std::vector<PackageFacts>> packages;
  if (text != in.texts.end()) packages = ReadPackages(text->second);
  if (!packages) {
    out += "<p class=\"absent\">The run stored no package inventory.</p>\n";
    return;
  }
  out += "<table>\n" +
         Heads({"Package", "Installer", "Kind", "APK", "Signature", "Certificate subject"});
  for (const PackageFacts& p : *packages) {
    std::string kind = p.system ? "system" : "third-party";
    if (p.disabled) kind += ", disabled";
    // A package without files would get no row from the loop below, so it is given one here, with
    // six cells to match the headings.
    if (p.files.empty()) {
      out += Row({Cell(p.name), Cell(p.installer), Cell(kind), Cell("no file listed", "absent"),
                  Cell(""), Cell("")});
      continue;
    }
    // One row per APK: a package with three files takes three rows, with its name, installer and
    // kind repeated in each.
    for (const PackageFileFacts& f : p.files) {
      std::string verdict;
      // This test has to come before the one on `verified`: a file that was not copied has that
      // flag at its default, false, and would otherwise be shown as a failed signature.
      if (f.local_name.empty()) {
        verdict = "not verified (not copied)";
      } else if (f.verified) {
        verdict = "verified";
      } else {
        verdict = "FAILED: " + (f.certificate_error.empty() ? std::string("no reason given")
                                                            : f.certificate_error);
      }
      // The highlight is chosen from the start of the verdict's text, so the word "FAILED" above
      // and the one tested here must change together.
      out += Row({Cell(p.name), Cell(p.installer), Cell(kind), Cell(f.path),
                  Cell(verdict, verdict.starts_with("FAILED") ? "high" : ""), Cell(f.subject)});
    }
  }
  out += "</table>\n";
}

void ProcessSection(std::string& out, const ReportInput& in) {
  out += "<h2 id=\"processes\">Processes by user</h2>\n";
  auto text = in.texts.find("processes.json");
  std::optional<std::map<std::int64_t, int>> counts;
  if (text != in.texts.end()) counts = ProcessesByUid(text->second);
  if (!counts) {
    out +=
        "<p class=\"absent\">The run stored no process list of the collector "
        "(processes.txt, when present, holds the phone's own ps listing).</p>\n";
    return;
  }
  out += "<table>\n" + Heads({"User", "uid", "Processes"});
  // The map is ordered by uid, so root comes first, then the system's ids, and the apps of user 0
  // before those of higher users.
  for (const auto& [uid, count] : *counts) {
    out += Row({Cell(UidName(uid)), Cell(std::to_string(uid)), Cell(std::to_string(count))});
  }
  out += "</table>\n";
}

void ArtefactSection(std::string& out, const ReportInput& in) {
  out += "<h2 id=\"artefacts\">Where each artefact is</h2>\n";
  out += "<p>" +
         HtmlEscape(in.streaming
                        ? "Every artefact is an entry of the encrypted archive " + in.location +
                              ", under the name below."
                        : "Every artefact is a file below the acquisition folder " + in.location +
                              " (or, when it was secured with a key, an entry of its encrypted "
                              "archive), under the name below.") +
         "</p>\n<table>\n" + Heads({"Artefact", "Stored by"});
  // RunReport saves these four straight to the acquisition's store and not through the memo that
  // `stored` is taken from, so they are listed by hand. A new record of the run needs its name
  // added here.
  for (const std::string_view own : {"case.json", "device.json", "findings.json", "report.html"}) {
    out += Row({Cell(own), Cell("the run's record")});
  }
  for (const StoredArtefact& a : in.stored) out += Row({Cell(a.name), Cell(a.module)});
  out += Row({Cell("command.log"), Cell("the run's log")});
  out += Row({Cell("acquisition.json"), Cell("the run's record")});
  out += Row({Cell(in.streaming ? "entries.sha256" : "hashes.csv"), Cell("the run's hashes")});
  out += "</table>\n";
}

// Appended to the page as it stands, in both modes, so it must be valid markup: a literal `<` or
// `&` in the prose has to be written as an entity.
constexpr std::string_view kMethod = R"(<h2 id="method">Method and its limits</h2>
<p>This is a quick logical acquisition. The tool reached the phone only through the Android Debug
Bridge (adb), as the phone's shell user: it ran the phone's own commands (getprop, settings,
dumpsys, pm, logcat, ps and others), copied files that the shell user may read, and ran its own
small collector program from the phone's temporary folder to list files and processes. Each
command it ran is recorded in command.log.</p>
<p>What such an acquisition cannot see: the private data of apps (below /data/data), deleted
data and unallocated space, anything the shell user may not read, encrypted or hardware-backed
storage, and app data that an app's backup settings keep out of an adb backup. What the phone
reports about itself (properties, settings, its clock) is taken as it reports it; a phone whose
system is altered may report what it wants. The tool changes the phone only by placing its
collector in the temporary folder (removed at the end) and by what an investigator confirms on
the phone's screen (a backup, a bugreport).</p>
)";

// Says where the hashes are and gives no values: the manifest covers the report itself, so its
// final content cannot be known while this page is being written.
void HashSection(std::string& out, const ReportInput& in) {
  out += "<h2 id=\"hashes\">Hashes</h2>\n<p>";
  if (in.streaming) {
    out += HtmlEscape(
        "The archive's entry entries.sha256 holds the SHA-256 of every entry written before it; "
        "the SHA-256 of the encrypted archive " +
        in.location + " itself is written in command.log and beside it in a .sha256 file.");
  } else {
    out += HtmlEscape(
        "hashes.csv in the acquisition folder holds the manifest: the SHA-256 of every file of "
        "the acquisition, this report included. When the folder was secured with a key, the "
        "SHA-256 of the encrypted archive is written in command.log and beside it in a .sha256 "
        "file.");
  }
  out += " tarnwick -verify checks an acquisition against them.</p>\n";
}

}  // namespace

std::string ReportHtml(const ReportInput& in, const std::vector<Finding>& findings) {
  // The policy stands before the title and the style because a policy in a meta element applies
  // only to what follows it. It refuses every kind of load except inline style and images embedded
  // as data, so a script or an external file added to the page later would not work without
  // changing it.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; img-src data:\">\n<title>";
  out += HtmlEscape("Acquisition report " + in.uuid);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>Acquisition report</h1>\n";
  // Interruption is tested first, so a run that was interrupted and also had a failed step shows
  // only the interruption text; the module table still marks the failed modules.
  if (in.interrupted) {
    out +=
        "<p class=\"status\" id=\"status\">This acquisition was INTERRUPTED: the modules "
        "marked NOT RUN collected nothing, and the last artefact may be incomplete.</p>\n";
  } else if (in.failed) {
    out +=
        "<p class=\"status\" id=\"status\">This acquisition is INCOMPLETE: a step failed "
        "(see the findings and the module table).</p>\n";
  } else {
    out += "<p id=\"status\">Every module ran to its end.</p>\n";
  }
  CaseSection(out, in);
  FindingsSection(out, findings);
  DeviceSection(out, in);
  ModuleSection(out, in);
  PackageSection(out, in);
  ProcessSection(out, in);
  ArtefactSection(out, in);
  out += kMethod;
  HashSection(out, in);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tarnwick::report
