#include "driver/run_record.h"

#include <cmath>

#include <fmt/format.h>

#include "support/base/strings.h"
#include "support/json/json.h"
#include "support/signals/numbers.h"

namespace tarnwick::driver {

namespace {

namespace json = support::json;

std::int64_t Milliseconds(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

void WriteClock(json::Writer& w, std::string_view key, const std::optional<ClockReading>& r) {
  w.Key(key);
  if (!r) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Field("read", r->read);
  w.Field("error", r->error);
  w.Field("host_time", r->host_time);
  w.Field("phone_time", r->phone_time);
  w.Key("offset_ms");
  if (r->read && r->reliable) {
    w.Int(Milliseconds(r->offset_seconds));
  } else {
    w.Null();
  }
  w.Field("uncertainty_ms", Milliseconds(r->uncertainty_seconds));
  w.Field("round_trip_ms", Milliseconds(r->round_trip_seconds));
  w.Field("reliable", r->read && r->reliable);
  w.EndObject();
}

std::string_view TypeName(support::paths::FileType type) {
  switch (type) {
    case support::paths::FileType::kRegular:
      return "file";
    case support::paths::FileType::kFolder:
      return "folder";
    case support::paths::FileType::kLink:
      return "link";
    default:
      return "other";
  }
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

json::Time TimeOf(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{} ? json::Time{}
                                                      : json::Time::FromSystemClock(t);
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case support::signals::kInterrupt:
      return "SIGINT";
    case support::signals::kTerminate:
      return "SIGTERM";
    case support::signals::kHangUp:
      return "SIGHUP";
    default:
      return fmt::format("signal {}", signal);
  }
}

support::Result<std::string> RunRecord::ToJson(const acquisition::RunEnd& end) const {
  json::Writer w(1);
  w.BeginObject();
  w.Field("tarnwick_version", tarnwick_version);
  w.Field("uuid", uuid);
  w.Field("started", TimeOf(started));
  w.Field("ended", TimeOf(end.ended));
  w.Field("mode", streaming ? "streaming" : "normal");
  w.Key("options");
  w.BeginObject();
  w.Field("verbose", options.verbose);
  w.Field("fast", options.fast);
  w.Field("module", options.module);
  w.Field("output", options.output);
  w.Field("serial", options.serial);
  w.Field("connect", options.connect);
  w.EndObject();
  w.Key("modules");
  w.BeginArray();
  for (const ModuleOutcome& m : modules) {
    w.BeginObject();
    w.Field("name", m.name);
    w.Field("status", !m.ran ? "NOT RUN" : m.ok ? "OK" : "FAILED");
    if (m.ran && !m.ok) w.Field("reason", m.error);
    w.Field("duration_ms",
            static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(m.duration).count()));
    w.Field("items", m.items);
    w.Field("bytes", m.bytes);
    w.Field("note", m.note);
    w.EndObject();
  }
  w.EndArray();
  w.Key("cut_artefacts");
  w.BeginArray();
  for (const acquisition::CutArtefact& cut : end.cuts) {
    w.BeginObject();
    w.Field("name", cut.name);
    w.Field("bytes", cut.bytes);
    w.Field("why", cut.why);
    w.EndObject();
  }
  w.EndArray();
  if (end.other_files) {
    w.Key("other_files");
    w.BeginArray();
    for (const acquisition::OtherFile& other : *end.other_files) {
      w.BeginObject();
      w.Field("path", other.path);
      // The JSON text replaces bytes that are not UTF-8; the exact path is here.
      if (!support::ValidUtf8(other.path)) w.Field("path_hex", HexBytes(other.path));
      w.Field("type", TypeName(other.type));
      if (other.type == support::paths::FileType::kRegular) w.Field("bytes", other.bytes);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("phone_clock");
  w.BeginObject();
  WriteClock(w, "start", clock_start);
  WriteClock(w, "end", clock_end);
  w.EndObject();
  w.Key("collector");
  if (!collector) {
    w.Null();
  } else {
    w.BeginObject();
    w.Field("build", collector->build);
    w.Field("remote_path", collector->remote_path);
    w.Field("size", collector->size);
    w.Field("sha256", collector->sha256);
    w.EndObject();
  }
  w.Key("left_on_phone");
  w.BeginArray();
  for (const adb::PhoneCleanup::Leftover& left : left_on_phone) {
    w.BeginObject();
    w.Field("path", left.path);
    w.Field("why", left.why);
    w.EndObject();
  }
  w.EndArray();
  w.Field("adb_server_stopped", adb_server_stopped);
  w.Key("menu_answers");
  w.BeginArray();
  for (const MenuAnswer& answer : menu_answers) {
    w.BeginObject();
    w.Field("label", answer.label);
    w.Field("answer", answer.answer);
    w.EndObject();
  }
  w.EndArray();
  w.Field("interrupted", end.signal != 0);
  w.Key("signal");
  if (end.signal == 0) {
    w.Null();
  } else {
    w.String(SignalName(end.signal));
  }
  w.Field("phone_lost", phone_lost);
  w.Field("exit_status", static_cast<std::int64_t>(end.exit_status));
  w.EndObject();
  return w.Finish();
}

}  // namespace tarnwick::driver
