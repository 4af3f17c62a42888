// What the investigator's report is made of: the case as given on the
// command line, the phone at the start and the end of the run, the modules'
// outcomes and what the run stored. The driver fills it from what the run
// saw; the report, the findings and the JSON records read only this.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::report {

// The case options, exactly as given; an option that was not given is absent.
struct CaseRecord {
  std::optional<std::string> case_id{};
  std::optional<std::string> examiner{};
  std::optional<std::string> evidence{};
  std::vector<std::string> notes{};
  std::vector<std::string> phone_changes{};
};

// One value of the device snapshot: its text as the phone gave it, or why
// there is none, and the phone command it came from.
struct DeviceValue {
  std::string name{};    // "model", "battery_level", ...
  std::string label{};   // "Model", "Battery level", ... (for the report)
  std::string source{};  // "getprop ro.product.model", "dumpsys battery"
  std::optional<std::string> value{};
  std::string absent_reason{};  // when value is absent
};

// The phone's clock against the host's (a reading of `date +%s.%N`).
struct ClockReading {
  std::string phone_utc{};
  std::string host_utc{};
  double offset_seconds = 0;
  double uncertainty_seconds = 0;
};

struct DeviceSnapshot {
  std::string taken_utc{};  // host time when the snapshot was taken
  std::vector<DeviceValue> values;
  std::optional<ClockReading> clock;
  std::string clock_absent_reason{};
  // The value called `name`, when the phone gave it.
  const std::string* Find(std::string_view name) const;
};

// One row of the module table.
struct ModuleRow {
  std::string name{};
  enum class Status { kOk, kFailed, kNotRun } status = Status::kOk;
  double seconds = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::string note{};
};

// An artefact the run stored, with the module that stored it ("" for the
// run's own records).
struct StoredArtefact {
  std::string name{};
  std::string module{};
};

struct ReportInput {
  std::string uuid{};
  std::string tool_version{};
  std::string started_utc{};
  std::string ended_utc{};
  bool streaming = false;
  // Where the acquisition is: the folder (normal mode) or the archive.
  std::string location{};
  std::vector<std::string> arguments{};  // the command line after the program name
  CaseRecord case_record{};
  DeviceSnapshot start{};
  std::optional<DeviceSnapshot> end;
  std::vector<ModuleRow> modules;
  // Whether the run was interrupted, and whether a step failed.
  bool interrupted = false;
  bool failed = false;
  // Artefacts a copy cut short (they keep what arrived).
  std::vector<std::string> cut_artefacts{};
  std::vector<StoredArtefact> stored;
  // The whole text of the small artefacts the findings read, by name
  // (getprop.txt, settings_*.txt, selinux.txt, packages.json,
  // root_binaries.json, users.txt, processes.json).
  std::map<std::string, std::string> texts{};
  // Phone paths of the files copied from the phone's temporary folder, and
  // the tool's own collector there ("" when none was pushed).
  std::vector<std::string> temp_files{};
  std::string collector_path{};
  // The acquisition date for judging the security patch (YYYY-MM-DD, UTC).
  std::string acquisition_date{};
};

}  // namespace tarnwick::report
