/*
 * Builds the JSON text of the run's records and returns it, or an error, through the writer's
 * Finish; storing the text is left to the caller. Calls to the writer must follow the nesting of
 * the output: a Key takes exactly one value after it, and each Begin needs its End before Finish.
 */
#include "driver/report/records.h"

#include <map>

#include <fmt/format.h>

#include "support/base/strings.h"
#include "support/json/json.h"

namespace tarnwick::report {

support::Result<std::string> CaseJson(const CaseRecord& record) {
  support::json::Writer w(4);
  std::map<std::string, std::string> exact;
  // The hex form is collected in `exact` and written after the plain fields, as one object. The
  // letter "a" followed by the byte ff is kept as "61ff".
  auto keep = [&](const std::string& key, const std::string& text) {
    if (!support::ValidUtf8(text)) exact[key] = support::HexLower(text);
  };
  w.BeginObject();
  auto single = [&](std::string_view key, const std::optional<std::string>& value) {
    // An option given as empty text is still written; one that was not given has no field.
    if (!value) return;
    w.Field(key, *value);
    keep(std::string(key), *value);
  };
  single("case_id", record.case_id);
  single("examiner", record.examiner);
  single("evidence", record.evidence);
  auto list = [&](std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    w.Field(key, values);
    for (size_t i = 0; i < values.size(); ++i) keep(fmt::format("{}[{}]", key, i), values[i]);
  };
  list("notes", record.notes);
  list("phone_changes", record.phone_changes);
  if (!exact.empty()) w.Field("exact_bytes_hex", exact);
  w.EndObject();
  return w.Finish();
}

namespace {

void WriteSnapshot(support::json::Writer& w, const DeviceSnapshot& s) {
  w.BeginObject();
  w.Field("taken", s.taken_utc);
  w.Key("values");
  w.BeginArray();
  for (const DeviceValue& v : s.values) {
    w.BeginObject();
    w.Field("name", v.name);
    w.Field("source", v.source);
    // A value is written under "value" or its reason under "absent", so an empty value cannot be
    // mistaken for a missing one.
    if (v.value) {
      w.Field("value", *v.value);
    } else {
      w.Field("absent", v.absent_reason);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("clock");
  w.BeginObject();
  w.Field("source", "date +%s.%N");
  if (s.clock) {
    w.Field("phone", s.clock->phone_utc);
    w.Field("host", s.clock->host_utc);
    w.Key("offset_seconds");
    // Written as a string because a JSON number cannot start with '+': 0.25 becomes "+0.250".
    w.String(fmt::format("{:+.3f}", s.clock->offset_seconds));
    w.Key("uncertainty_seconds");
    w.String(fmt::format("{:.3f}", s.clock->uncertainty_seconds));
  } else {
    w.Field("absent", s.clock_absent_reason);
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

support::Result<std::string> DeviceJson(const DeviceSnapshot& start,
                                        const std::optional<DeviceSnapshot>& end) {
  support::json::Writer w(4);
  w.BeginObject();
  w.Key("start");
  WriteSnapshot(w, start);
  w.Key("end");
  if (end) {
    WriteSnapshot(w, *end);
  } else {
    // The "end" key is kept with null, so the record shows that no end snapshot was there.
    w.Null();
  }
  w.EndObject();
  return w.Finish();
}

support::Result<std::string> FindingsJson(const std::vector<Finding>& findings) {
  support::json::Writer w(4);
  w.BeginArray();
  for (const Finding& f : findings) {
    w.BeginObject();
    w.Field("rule", f.rule);
    w.Field("severity", std::string(SeverityName(f.severity)));
    w.Field("sentence", f.sentence);
    w.Field("artefact", f.artefact);
    w.Field("key", f.key);
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

}  // namespace tarnwick::report
