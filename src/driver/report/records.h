// The investigator's records in JSON (four spaces per level, as the
// modules' records): case.json, device.json and findings.json.
#pragma once

#include <string>
#include <vector>

#include "driver/report/findings.h"
#include "driver/report/report_input.h"
#include "support/base/error.h"

namespace tarnwick::report {

// case.json: only the options that were given, each exactly as given. JSON
// cannot hold bytes that are not UTF-8 (the writer shows them as U+FFFD), so
// a text holding such bytes is also given whole in hexadecimal under
// "exact_bytes_hex", keyed by its field ("notes[1]").
support::Result<std::string> CaseJson(const CaseRecord& record);

// device.json: the snapshots at the start and (when taken) the end.
support::Result<std::string> DeviceJson(const DeviceSnapshot& start,
                                        const std::optional<DeviceSnapshot>& end);

// findings.json: the findings in order, each with its rule and severity.
support::Result<std::string> FindingsJson(const std::vector<Finding>& findings);

}  // namespace tarnwick::report
