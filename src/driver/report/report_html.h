// report.html: one self-contained page (no script, no external file, no
// network) that an examiner can read and print: the case, the run, the phone
// at the start and the end, the findings, the modules, the packages, the
// processes, where each artefact is, what the method cannot see, and how the
// acquisition's hashes are checked. Every text from the phone or the command
// line is HTML-escaped.
#pragma once

#include <string>
#include <vector>

#include "driver/report/findings.h"
#include "driver/report/report_input.h"

namespace tarnwick::report {

std::string ReportHtml(const ReportInput& input, const std::vector<Finding>& findings);

}  // namespace tarnwick::report
