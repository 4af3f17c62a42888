// The run's own record, run.json: how the run went, filled in while it runs
// and written at its end (a file of the folder listed in hashes.csv, or the
// archive entry right before acquisition.json).
//
// Layout: one JSON object indented by one space per level, no final line
// break, keys in this order:
//   tarnwick_version, uuid, started, ended (RFC 3339 UTC), mode ("normal" or
//   "streaming"), options {verbose, fast, module, output, serial, connect},
//   modules [{name, status ("OK", "FAILED", "NOT RUN"), reason (FAILED only),
//     duration_ms, items, bytes, note}],
//   cut_artefacts [{name, bytes, why}],
//   other_files (a reused folder only) [{path, path_hex (a path that is not
//     UTF-8), type ("file", "folder", "link", "other"), bytes (files only)}],
//   phone_clock {start, end}: each null (not read) or {read, error,
//     host_time, phone_time, offset_ms (null when unreliable),
//     uncertainty_ms, round_trip_ms, reliable},
//   collector: null or {build, remote_path, size, sha256},
//   left_on_phone [{path, why}], adb_server_stopped,
//   menu_answers [{label, answer}],
//   interrupted, signal (null or "SIGINT", "SIGTERM", "SIGHUP"),
//   phone_lost (null or adb's reason),
//   exit_status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/ending.h"
#include "acquisition/storage_folder.h"
#include "acquisition/store.h"
#include "adb/phone.h"
#include "driver/module_summary.h"
#include "driver/phone_clock.h"
#include "support/base/error.h"

namespace tarnwick::driver {

struct MenuAnswer {
  std::string label;
  std::string answer;
};

struct RunOptionsRecord {
  bool verbose = false;
  bool fast = false;
  std::string module;
  std::string output;
  std::string serial;
  std::string connect;
};

struct RunRecord {
  std::string tarnwick_version;
  std::string uuid;
  std::chrono::system_clock::time_point started{};
  bool streaming = false;
  RunOptionsRecord options;
  // One per selected module, in run order; `error` holds a FAILED module's reason.
  std::vector<ModuleOutcome> modules;
  std::optional<ClockReading> clock_start;
  std::optional<ClockReading> clock_end;
  std::optional<adb::PushedCollector> collector;
  std::vector<adb::PhoneCleanup::Leftover> left_on_phone;
  bool adb_server_stopped = false;
  std::vector<MenuAnswer> menu_answers;
  std::optional<std::string> phone_lost;

  // The text of run.json (layout above) with the facts the store adds at the
  // end: how the run ends, the ended time, what was cut short and what a
  // reused folder held. Fails with the JSON writer's error.
  support::Result<std::string> ToJson(const acquisition::RunEnd& end) const;
};

// "SIGINT", "SIGTERM", "SIGHUP", else "signal <n>".
std::string SignalName(int signal);

}  // namespace tarnwick::driver
