// The investigator's records of one run, from its start to its end: the
// case (case.json) when the acquisition starts, and when the modules are
// done the phone's end snapshot with the start one (device.json), the
// findings (findings.json) and the report (report.html), all stored in the
// acquisition before its manifest and its description.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/store.h"
#include "driver/module_summary.h"
#include "driver/phone_clock.h"
#include "driver/report/artefact_memo.h"
#include "driver/report/report_input.h"

namespace tarnwick::acquisition {
class Acquisition;
}

namespace tarnwick::report {

// The rows of the module table for the driver's outcomes.
std::vector<ModuleRow> ModuleRows(const std::vector<driver::ModuleOutcome>& outcomes);
// The report's clock figures for a reading; nothing when the phone gave no
// time or answered too late for an offset, with the reason in `absent`.
std::optional<ClockReading> FromPhoneClock(const driver::ClockReading& reading,
                                           std::string* absent);

class RunReport {
 public:
  // Records the case and the command line, takes the start snapshot (with
  // the clock reading the driver took, or the reason it has none) and stores
  // case.json. A failure to store is logged and marks the run failed.
  RunReport(acquisition::Acquisition& acq, CaseRecord case_record,
            std::vector<std::string> arguments, const driver::ClockReading& clock);

  // The store the modules are given: the run's store, seen by the report.
  MemoStore& memo() { return *memo_; }

  // Takes the end snapshot with the closing clock reading (none after an
  // interruption: the investigator asked for the run to end) and stores
  // device.json, findings.json and report.html; `cuts` are the artefacts the
  // store names cut short.
  void Finish(const std::vector<driver::ModuleOutcome>& outcomes, bool interrupted,
              const driver::ClockReading& clock, const std::vector<acquisition::CutArtefact>& cuts);

  // The INFO line saying where report.html is, once the acquisition is
  // complete: "Report: <folder>/report.html", or "Report: report.html in
  // <archive>" when the acquisition ended as an encrypted archive.
  std::string LocationLine() const;

  const ReportInput& input() const { return input_; }

 private:
  void Store(std::string_view name, const support::Result<std::string>& text);

  acquisition::Acquisition& acq_;
  std::unique_ptr<MemoStore> memo_;
  ReportInput input_;
};

}  // namespace tarnwick::report
