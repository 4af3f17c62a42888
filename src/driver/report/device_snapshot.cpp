/*
 * Builds a description of the phone from the output of a handful of shell commands.
 * TakeDeviceSnapshot runs the commands and keeps each text or error; SnapshotFromAnswers then
 * turns them into an ordered list of values without touching the phone, so it can work on prepared
 * answers too. Nearly every value passes through Checked, which stores either the value or the
 * reason it is absent, so one failed command or odd output costs only the values that depend on
 * it. The clock reading is made elsewhere and only attached at the end.
 */
#include "driver/report/device_snapshot.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "adb/adb.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/json/json.h"

namespace tarnwick::report {

namespace {

using Answer = SnapshotAnswers::Answer;

constexpr std::string_view kNotGiven = "not given by the phone";

// A time that cannot be formatted gives an empty string, not an error.
std::string Utc(std::chrono::system_clock::time_point t) {
  auto text = support::json::FormatTime(support::json::Time::FromSystemClock(t));
  return text ? *text : std::string();
}

// Empty text is refused explicitly, since the search for a non-digit finds nothing in it and would
// otherwise accept it.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// YYYY-MM-DD, as the security patch level is written.
bool IsDate(std::string_view text) {
  // The length is tested first, which keeps the fixed positions after it within the text. Only the
  // form is checked: 2024-13-99 passes.
  return text.size() == 10 && AllDigits(text.substr(0, 4)) && text[4] == '-' &&
         AllDigits(text.substr(5, 2)) && text[7] == '-' && AllDigits(text.substr(8, 2));
}

// A value checked by `valid` (any text when null): absent, with the reason,
// when it is missing, empty or not of its form.
DeviceValue Checked(std::string name, std::string label, std::string source,
                    const std::optional<std::string>& text, std::string missing_reason,
                    bool (*valid)(std::string_view) = nullptr) {
  // Exactly one of value and absent_reason is filled in below, so a reader of the snapshot can
  // show one or the other.
  DeviceValue v{.name = std::move(name), .label = std::move(label), .source = std::move(source)};
  if (!text || text->empty()) {
    v.absent_reason = std::move(missing_reason);
  } else if (valid != nullptr && !valid(*text)) {
    // The rejected text is quoted in the reason, cut to 64 characters so that unexpected output
    // cannot flood the report.
    v.absent_reason = fmt::format("{}: unexpected value {}", kNotGiven,
                                  support::Quote(std::string_view(*text).substr(0, 64)));
  } else {
    v.value = *text;
  }
  return v;
}

bool ZeroOrOne(std::string_view text) {
  return text == "0" || text == "1";
}

// A setting: its value, or why there is none ("null" is a setting that was
// never set on the phone).
DeviceValue Setting(std::string name, std::string label, std::string source, const Answer& answer) {
  // Four outcomes are told apart: a failed command gives its error, "null" means never set, blank
  // output counts as not given, and anything other than 0 or 1 is reported as unexpected. So "1\n"
  // is trimmed and stored as "1", while "2" ends up as an absent value that quotes it.
  if (!answer.text) {
    return Checked(std::move(name), std::move(label), std::move(source), std::nullopt,
                   fmt::format("{}: {}", kNotGiven, answer.error));
  }
  std::string text(support::TrimSpace(*answer.text));
  if (text == "null") {
    return Checked(std::move(name), std::move(label), std::move(source), std::nullopt,
                   "not set on the phone (the setting is null)");
  }
  return Checked(std::move(name), std::move(label), std::move(source), text, std::string(kNotGiven),
                 ZeroOrOne);
}

// The value of "  key: value" in dumpsys battery's output.
std::optional<std::string> BatteryField(std::string_view text, std::string_view key) {
  for (std::string_view line : support::Split(text, "\n")) {
    line = support::TrimSpace(line);
    // The colon must follow the key directly, so "level" does not match a longer key that starts
    // with it. The length test guards the index and skips a line with nothing after the colon. For
    // "level: 85", position 5 is the colon and the rest trims to "85". The first matching line
    // wins.
    if (line.size() > key.size() + 1 && line.starts_with(key) && line[key.size()] == ':') {
      return std::string(support::TrimSpace(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

bool Percent(std::string_view text) {
  int value = -1;
  // The whole text must be consumed, so "85%" is refused, as is 101 by the range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0 && value <= 100;
}

// BatteryManager's status numbers.
std::optional<std::string> ChargingState(std::string_view status) {
  if (status == "1") return "unknown";
  if (status == "2") return "charging";
  if (status == "3") return "discharging";
  if (status == "4") return "not charging";
  if (status == "5") return "full";
  // An unknown number gives no word; SnapshotFromAnswers then keeps the number itself so that the
  // reason can quote it.
  return std::nullopt;
}

// The first number of /proc/uptime: seconds since boot.
std::optional<double> UptimeSeconds(std::string_view text) {
  // From "12345.67 54321.00" this takes "12345.67". With no space the whole text is taken, and the
  // trim removes a trailing line break.
  std::string_view first = text.substr(0, text.find(' '));
  first = support::TrimSpace(first);
  // Letting only digits and dots through keeps out forms that from_chars would accept, such as
  // "inf", "nan" or a minus sign. "1.2.3" passes here but fails below, where parsing stops before
  // the second dot.
  if (first.empty() || first.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (ec != std::errc() || end != first.data() + first.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<int> UserCount(std::string_view text) {
  int count = 0;
  bool heading = false;
  for (std::string_view line : support::Split(text, "\n")) {
    line = support::TrimSpace(line);
    if (line == "Users:") heading = true;
    if (line.starts_with("UserInfo{")) ++count;
  }
  // Without the "Users:" heading the output is not a user list, perhaps an error text, and a count
  // of 0 would be misleading. With the heading, 0 is a real answer.
  if (!heading) return std::nullopt;
  return count;
}

// A command that worked but lacked the value gives the plain reason; one that failed has its error
// added.
std::string Reason(const Answer& answer) {
  return answer.text ? std::string(kNotGiven) : fmt::format("{}: {}", kNotGiven, answer.error);
}

}  // namespace

// The pointer leads into values and is good only while that list is unchanged. An absent value and
// an unknown name both give null.
const std::string* DeviceSnapshot::Find(std::string_view name) const {
  for (const DeviceValue& v : values) {
    if (v.name == name && v.value) return &*v.value;
  }
  return nullptr;
}

std::map<std::string, std::string> ParseGetprop(std::string_view text) {
  std::map<std::string, std::string> props;
  for (std::string_view line : support::Split(text, "\n")) {
    // A carriage return left at the end would hide the closing bracket, and the line would be
    // skipped.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t close = line.find("]: [");
    // Lines that are not of the form "[name]: [value]" are passed over. The separator ends in an
    // opening bracket and the line in a closing one, so the line is at least close + 5 long and
    // the subtraction below cannot wrap.
    if (!line.starts_with('[') || close == std::string_view::npos || !line.ends_with(']')) continue;
    std::string name(line.substr(1, close - 1));
    // For "[ro.serialno]: [AB]", close is 12 and the length 19: the name is the 11 characters from
    // position 1, the value the 19 - 12 - 5 = 2 characters from position 16.
    std::string value(line.substr(close + 4, line.size() - close - 5));
    // emplace does not overwrite, so the first of two lines with the same name counts.
    props.emplace(std::move(name), std::move(value));
  }
  return props;
}

DeviceSnapshot SnapshotFromAnswers(const SnapshotAnswers& answers,
                                   std::chrono::system_clock::time_point taken) {
  DeviceSnapshot snapshot;
  snapshot.taken_utc = Utc(taken);
  const std::map<std::string, std::string> props = answers.getprop.text
                                                       ? ParseGetprop(*answers.getprop.text)
                                                       : std::map<std::string, std::string>{};
  // All properties share this reason, as they come from one command: if getprop failed, each of
  // them carries its error.
  const std::string missing = Reason(answers.getprop);
  auto prop = [&](std::string name, std::string label, const std::string& key,
                  bool (*valid)(std::string_view) = nullptr) {
    // A property missing from the output leaves text unset, and Checked treats that the same as an
    // empty value. Each call appends one entry, so the order of the calls is the order of the
    // snapshot.
    auto found = props.find(key);
    std::optional<std::string> text;
    if (found != props.end()) text = found->second;
    snapshot.values.push_back(
        Checked(std::move(name), std::move(label), "getprop " + key, text, missing, valid));
  };
  prop("manufacturer", "Manufacturer", "ro.product.manufacturer");
  prop("brand", "Brand", "ro.product.brand");
  prop("model", "Model", "ro.product.model");
  prop("device", "Device", "ro.product.device");
  prop("serial", "Serial number", "ro.serialno");
  snapshot.values.push_back(Checked(
      "adb_serial", "Serial (adb)", "adb devices",
      answers.adb_serial.empty() ? std::nullopt : std::optional<std::string>(answers.adb_serial),
      "the only attached device, addressed without a serial"));
  prop("android_version", "Android version", "ro.build.version.release");
  prop("sdk", "SDK level", "ro.build.version.sdk", AllDigits);
  prop("fingerprint", "Build fingerprint", "ro.build.fingerprint");
  prop("security_patch", "Security patch level", "ro.build.version.security_patch", IsDate);
  prop("verified_boot_state", "Verified boot state", "ro.boot.verifiedbootstate");
  prop("bootloader_locked", "Bootloader locked (flash.locked)", "ro.boot.flash.locked", ZeroOrOne);
  prop("vbmeta_device_state", "Bootloader state (vbmeta)", "ro.boot.vbmeta.device_state");
  prop("debuggable", "Debuggable build (ro.debuggable)", "ro.debuggable", ZeroOrOne);
  prop("build_type", "Build type", "ro.build.type");

  // Uptime and the boot time it implies.
  {
    std::optional<double> up =
        answers.uptime.text ? UptimeSeconds(*answers.uptime.text) : std::nullopt;
    DeviceValue uptime{
        .name = "uptime_seconds", .label = "Uptime (seconds)", .source = "cat /proc/uptime"};
    DeviceValue boot{
        .name = "boot_time", .label = "Boot time (UTC, host clock)", .source = "cat /proc/uptime"};
    if (up) {
      const double seconds = up.value_or(0);
      uptime.value = fmt::format("{:.2f}", seconds);
      // Counts back from the host's time, so a wrong phone clock does not shift it: taken at
      // 12:00:00 with 3600 s of uptime gives 11:00:00.
      boot.value = Utc(taken - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::duration<double>(seconds)));
    } else {
      uptime.absent_reason = answers.uptime.text ? std::string(kNotGiven) : Reason(answers.uptime);
      // Both values rest on the same reading, so they are absent together and for the same reason.
      boot.absent_reason = uptime.absent_reason;
    }
    snapshot.values.push_back(std::move(uptime));
    snapshot.values.push_back(std::move(boot));
  }

  // Battery.
  {
    std::optional<std::string> level, status;
    if (answers.battery.text) {
      level = BatteryField(*answers.battery.text, "level");
      std::optional<std::string> code = BatteryField(*answers.battery.text, "status");
      // "2" becomes "charging". A code such as "9" has no word, stays "9" and is refused by the
      // check below, which puts it in the reason.
      if (code) status = ChargingState(*code);
      if (code && !status) status = *code;  // judged below: not a known state
    }
    const std::string reason = Reason(answers.battery);
    snapshot.values.push_back(
        Checked("battery_level", "Battery level (%)", "dumpsys battery", level, reason, Percent));
    // The check must accept every word ChargingState can return; a state added there but not here
    // would be reported as an unexpected value.
    snapshot.values.push_back(Checked(
        "battery_state", "Charging state", "dumpsys battery", status, reason,
        +[](std::string_view s) {
          return s == "unknown" || s == "charging" || s == "discharging" || s == "not charging" ||
                 s == "full";
        }));
  }

  snapshot.values.push_back(Setting("airplane_mode", "Airplane mode on",
                                    "settings get global airplane_mode_on", answers.airplane_mode));
  snapshot.values.push_back(
      Setting("wifi", "Wi-Fi on", "settings get global wifi_on", answers.wifi));
  snapshot.values.push_back(Setting("adb_wifi", "ADB over Wi-Fi enabled",
                                    "settings get global adb_wifi_enabled", answers.adb_wifi));
  snapshot.values.push_back(Setting("unknown_sources", "Install from unknown sources",
                                    "settings get secure install_non_market_apps",
                                    answers.unknown_sources));
  snapshot.values.push_back(Setting("package_verifier", "Package verification on",
                                    "settings get global package_verifier_enable",
                                    answers.package_verifier));
  {
    // No count is made when the command failed or its output was not a user list; Reason then
    // tells the two apart.
    std::optional<int> users = answers.users.text ? UserCount(*answers.users.text) : std::nullopt;
    snapshot.values.push_back(
        Checked("users", "Users", "pm list users",
                users ? std::optional<std::string>(std::to_string(*users)) : std::nullopt,
                Reason(answers.users)));
  }
  return snapshot;
}

DeviceSnapshot TakeDeviceSnapshot(const adb::ADB& adb, std::optional<ClockReading> clock,
                                  std::string clock_absent_reason) {
  // Each command is a separate call whose failure is kept in its own answer, so the commands after
  // it are still tried. Either text or error is set, and the parsing relies on a missing text to
  // mean failure.
  auto ask = [&](const std::vector<std::string>& command) {
    adb::CommandOutput out = adb.Shell(command);
    Answer answer;
    if (out.ok()) {
      answer.text = std::move(out.text);
    } else {
      answer.error = out.status.error().message();
    }
    return answer;
  };
  SnapshotAnswers answers;
  answers.getprop = ask({"getprop"});
  answers.airplane_mode = ask({"settings", "get", "global", "airplane_mode_on"});
  answers.wifi = ask({"settings", "get", "global", "wifi_on"});
  answers.adb_wifi = ask({"settings", "get", "global", "adb_wifi_enabled"});
  answers.unknown_sources = ask({"settings", "get", "secure", "install_non_market_apps"});
  answers.package_verifier = ask({"settings", "get", "global", "package_verifier_enable"});
  answers.battery = ask({"dumpsys", "battery"});
  answers.uptime = ask({"cat", "/proc/uptime"});
  answers.users = ask({"pm", "list", "users"});
  answers.adb_serial = adb.Serial;
  // One host time, read after the last answer, serves both as the snapshot's time and as the base
  // of the boot time.
  DeviceSnapshot snapshot = SnapshotFromAnswers(answers, std::chrono::system_clock::now());
  // SnapshotFromAnswers leaves the clock fields alone, so they are set here, together with the
  // caller's reason for a missing reading.
  snapshot.clock = std::move(clock);
  snapshot.clock_absent_reason = std::move(clock_absent_reason);
  return snapshot;
}

}  // namespace tarnwick::report
