/*
 * Collects what the report needs over one run and stores the four records made from it. The
 * constructor fills the opening half of `input_` and stores case.json; the modules then write
 * through the memo store, and Finish reads back from it what they stored, completes `input_`,
 * evaluates the findings and stores the other three records. Finish therefore has to come after
 * the last module. A record that cannot be made or stored is logged and marks the acquisition
 * failed, but does not stop the ones after it.
 */
#include "driver/report/run_report.h"

#include <chrono>

#include <fmt/format.h>

#include "acquisition/acquisition.h"
#include "adb/collector.h"
#include "adb/phone.h"
#include "driver/report/device_snapshot.h"
#include "driver/report/findings.h"
#include "driver/report/records.h"
#include "driver/report/report_html.h"
#include "log/logger.h"
#include "support/json/json.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"
#include "version.h"

namespace tarnwick::report {

namespace {

std::string Utc(std::chrono::system_clock::time_point t) {
  auto text = support::json::FormatTime(support::json::Time::FromSystemClock(t));
  // A time that cannot be formatted gives an empty text. Finish can still cut the date from it,
  // since `substr(0, 10)` of an empty string is empty and does not throw.
  return text ? *text : std::string();
}

// The case on screen and in the log, when one was given (the logger shows
// control characters and bytes that are not UTF-8 as escapes).
void LogCase(const CaseRecord& c) {
  if (!c.case_id && !c.examiner && !c.evidence && c.notes.empty() && c.phone_changes.empty()) {
    return;
  }
  auto shown = [](const std::optional<std::string>& v) {
    return v ? *v : std::string("not recorded");
  };
  log::Infof("Case: {}; examiner: {}; evidence: {}", shown(c.case_id), shown(c.examiner),
             shown(c.evidence));
  for (const std::string& note : c.notes) log::Infof("Case note: {}", note);
  for (const std::string& change : c.phone_changes)
    log::Infof("Change made to the phone: {}", change);
}

}  // namespace

std::vector<ModuleRow> ModuleRows(const std::vector<driver::ModuleOutcome>& outcomes) {
  std::vector<ModuleRow> rows;
  for (const driver::ModuleOutcome& o : outcomes) {
    ModuleRow row{.name = o.name,
                  .seconds = o.duration.count(),
                  .items = o.items,
                  .bytes = o.bytes,
                  .note = o.note};
    // `ran` is tested before `ok`, so a module that never ran is "not run" whatever its `ok` says.
    row.status = !o.ran ? ModuleRow::Status::kNotRun
                        : (o.ok ? ModuleRow::Status::kOk : ModuleRow::Status::kFailed);
    rows.push_back(std::move(row));
  }
  return rows;
}

// `absent` is written only when nothing is returned; on success it keeps what it held.
std::optional<ClockReading> FromPhoneClock(const driver::ClockReading& reading,
                                           std::string* absent) {
  if (!reading.read) {
    *absent = reading.error;
    return std::nullopt;
  }
  if (!reading.reliable) {
    *absent = fmt::format(
        "the phone answered after {:.3f} s, too late for its time to tell the "
        "offset",
        reading.round_trip_seconds);
    return std::nullopt;
  }
  // Filled by position, with two texts and then two numbers: swapping either pair would still
  // compile, so the order must follow the fields of ClockReading.
  return ClockReading{reading.phone_time, reading.host_time, reading.offset_seconds,
                      reading.uncertainty_seconds};
}

// Keeps a reference to `acq`, which must outlive this object. The phone is already queried here,
// so its connection has to be up.
RunReport::RunReport(acquisition::Acquisition& acq, CaseRecord case_record,
                     std::vector<std::string> arguments, const driver::ClockReading& clock)
    : acq_(acq), memo_(std::make_unique<MemoStore>(acq.GetStore())) {
  input_.uuid = acq.UUID;
  input_.tool_version = std::string(kVersion);
  input_.started_utc = Utc(acq.Started);
  input_.streaming = acq.StreamingMode;
  input_.location = acq.Destination();
  input_.arguments = std::move(arguments);
  input_.case_record = std::move(case_record);
  std::string clock_absent;
  std::optional<ClockReading> figures = FromPhoneClock(clock, &clock_absent);
  input_.start = TakeDeviceSnapshot(acq.Phone().Adb(), figures, clock_absent);
  // Reads the case from `input_`, since the parameter was moved from above.
  LogCase(input_.case_record);
  Store("case.json", CaseJson(input_.case_record));
}

// `text` may itself be a failure, from making the JSON; that case and a failed save are logged
// with different words.
void RunReport::Store(std::string_view name, const support::Result<std::string>& text) {
  if (!text) {
    log::ErrorExc(fmt::format("Failed to make {}", name), text.error());
    acq_.MarkFailed();
    return;
  }
  if (auto saved = acq_.GetStore().Save(name, *text); !saved) {
    log::ErrorExc(fmt::format("Failed to store {}", name), saved.error());
    acq_.MarkFailed();
  }
}

void RunReport::Finish(const std::vector<driver::ModuleOutcome>& outcomes, bool interrupted,
                       const driver::ClockReading& clock,
                       const std::vector<acquisition::CutArtefact>& cuts) {
  if (!interrupted) {
    std::string clock_absent;
    std::optional<ClockReading> figures = FromPhoneClock(clock, &clock_absent);
    input_.end = TakeDeviceSnapshot(acq_.Phone().Adb(), figures, clock_absent);
  }
  // The clock is read once for both values, so the end time and the date the patch level is judged
  // by cannot fall on different sides of midnight. The date is the first ten characters of the
  // time.
  const auto now = std::chrono::system_clock::now();
  input_.ended_utc = Utc(now);
  input_.acquisition_date = input_.ended_utc.substr(0, 10);
  input_.modules = ModuleRows(outcomes);
  input_.interrupted = interrupted;
  // Taken before the records below are stored: a failure to store one of them marks the
  // acquisition, but this page does not show it.
  input_.failed = acq_.Failed();
  for (const acquisition::CutArtefact& cut : cuts) input_.cut_artefacts.push_back(cut.name);
  input_.stored = memo_->stored();
  input_.texts = memo_->texts();
  input_.temp_files = memo_->temp_files();
  if (const adb::Collector* collector = acq_.Phone().Collector()) {
    input_.collector_path = collector->ExePath;
  }
  // Evaluated once, after `input_` is complete, so that findings.json and the report show the same
  // list.
  const std::vector<Finding> findings = EvaluateFindings(input_);
  Store("device.json", DeviceJson(input_.start, input_.end));
  Store("findings.json", FindingsJson(findings));
  Store("report.html", ReportHtml(input_, findings));
}

std::string RunReport::LocationLine() const {
  const std::string in_folder = support::paths::Join(acq_.StoragePath, "report.html");
  // Looks at the disk when called, so the answer depends on whether the folder still holds the
  // report at that moment.
  if (!acq_.StreamingMode && support::paths::Stat(in_folder)) {
    return fmt::format("Report: {}", in_folder);
  }
  return fmt::format("Report: report.html in {}", acq_.Destination());
}

}  // namespace tarnwick::report
