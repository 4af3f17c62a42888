// The process-wide logger. Every message goes, independently, to the console
// (standard output, filtered by LogLevel), to a file sink and to a writer sink
// (both filtered by FileLogLevel). File and writer lines have the form
//   <RFC 3339 local time, whole seconds> [<LABEL>] <message>\n
// and each is written in one call, under the logger's lock. Messages carry
// text from the phone, so every control character in them is shown as a
// visible escape on every sink (support::EscapeControls); the console's own
// colour escapes are added afterwards.
//
// A message of several lines is one record: each line after the first is
// shown, on every sink, behind kContinuationMark, so that no text inside a
// message (a phone's answer holding "\n2026-01-01T00:00:00Z [INFO] ...") can
// begin a line that reads as a record of its own. Carriage returns are
// escaped like every other control character.
//
// The logger alone writes level labels and line ends: a message is given
// without a trailing line feed, and a line that must carry a label in its
// text ("ERROR: ...", also on a line of another level) or stand apart in the
// file says so through its Form.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "support/base/error.h"
#include "support/base/fd.h"
#include "support/base/io.h"

namespace tarnwick::log {

using LEVEL = std::uint8_t;
inline constexpr LEVEL DEBUG = 1;
inline constexpr LEVEL INFO = 2;
inline constexpr LEVEL WARNING = 3;
inline constexpr LEVEL ERROR = 4;
inline constexpr LEVEL CRITICAL = 5;
inline constexpr LEVEL FATAL = 6;

// The label of a level ("DEBUG" ... "FATAL"); empty for any other number.
std::string_view String(LEVEL level);

// What begins every line that continues the record above it. A record's
// first line begins with its time in the file and the writer sink; this
// mark cannot.
inline constexpr std::string_view kContinuationMark = "  | ";

// `text` with kContinuationMark after each line feed.
std::string MarkContinuations(std::string_view text);

// How a line is set out beyond its level.
struct Form {
  // A level whose label, with ": ", heads the message on every sink
  // ("ERROR: failed to run module ..."), whatever the line's own level; 0 for none.
  LEVEL label = 0;
  // The label heads the message on the console only, where lines carry no
  // level of their own: in the file the record's "[ERROR]" says it already.
  bool label_on_console_only = false;
  // The line is followed by an empty line in the file and the writer sink
  // (the console line ends as any other): the form of failure records that
  // stand apart in command.log.
  bool blank_line_after = false;
};

// A close operation returned by EnableFileLog / EnableWriterLog.
using CloseFunc = std::function<void()>;

class Logger {
 public:
  LEVEL LogLevel = INFO;
  LEVEL FileLogLevel = DEBUG;
  bool Color = true;

  void SetLogLevel(LEVEL level) { LogLevel = level; }

  // Turns the file sink on, appending to `path` (created 0666 when missing).
  // Fails for an empty path, or with the open's error (kind kept).
  support::Result<CloseFunc> EnableFileLog(LEVEL level, const std::string& path);
  // Turns the writer sink on and sets FileLogLevel to `level`. The logger does
  // not own `sink`, which must outlive the returned close. Never fails.
  support::Result<CloseFunc> EnableWriterLog(LEVEL level, support::Writer& sink);
  void CloseFileLog();
  void CloseWriterLog();

  const std::string& FileName() const { return file_name_; }
  // Whether a line could not be written to the file log (said once on the console).
  bool FileLogFailed() const { return file_failed_; }

  // From now until a file or writer sink is turned on, every line that passes
  // FileLogLevel is also kept in memory, with the time it was logged; the
  // sink that is turned on receives those lines first, in order. This is how
  // the steps before the acquisition exists (adb start-up, device selection,
  // the phone's facts) reach command.log.
  void BufferUntilCapture();

  // The one place every message passes through: `message` is already built.
  // A trailing line feed in it is dropped on the console and kept in the
  // file (text from the phone may end in one).
  void Out(LEVEL level, const std::string& raw_message, Form form = {});

 private:
  void EndBuffering();  // with mu_ held

  support::Fd fd_;
  std::string file_name_;
  bool file_failed_ = false;
  support::Writer* writer_ = nullptr;
  bool writer_active_ = false;
  bool buffering_ = false;
  std::string pending_;  // lines kept by BufferUntilCapture
  std::mutex mu_;
};

// The process-wide logger, created on first use (exactly once, thread-safe).
Logger& Get();

namespace detail {

template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string Text(const T& value) {
  if constexpr (kIsText<T>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return fmt::format("{}", value);
  }
}

// Joins values the way the logger's unformatted entry points do: ordinary text
// forms concatenated, with one space between two neighbours only when neither
// of them is a text value.
template <typename... Args>
std::string Join(const Args&... values) {
  std::string out;
  bool have_previous = false;
  bool previous_text = false;
  auto add = [&](auto const& value) {
    using T = std::decay_t<decltype(value)>;
    constexpr bool text = kIsText<T>;
    if (have_previous && !text && !previous_text) out += ' ';
    out += Text(value);
    have_previous = true;
    previous_text = text;
  };
  (add(values), ...);
  return out;
}

}  // namespace detail

template <typename... Args>
void Debug(const Args&... values) {
  Get().Out(DEBUG, detail::Join(values...));
}
template <typename... Args>
void Info(const Args&... values) {
  Get().Out(INFO, detail::Join(values...));
}
template <typename... Args>
void Warning(const Args&... values) {
  Get().Out(WARNING, detail::Join(values...));
}
template <typename... Args>
void Error(const Args&... values) {
  Get().Out(ERROR, detail::Join(values...));
}

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Get().Out(DEBUG, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Get().Out(INFO, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warningf(fmt::format_string<Args...> format, Args&&... args) {
  Get().Out(WARNING, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Get().Out(ERROR, fmt::format(format, std::forward<Args>(args)...));
}

// Logf logs at `level`, set out as `form`, the message the format gives:
//   Logf(ERROR, {.label = ERROR, .label_on_console_only = true},
//        "failed to run module {}: {}", name, error)
// shows "ERROR: failed to run module ..." on the console and the record
// "[ERROR] failed to run module ..." in the file.
template <typename... Args>
void Logf(LEVEL level, Form form, fmt::format_string<Args...> format, Args&&... args) {
  Get().Out(level, fmt::format(format, std::forward<Args>(args)...), form);
}

// ERROR line "ERROR: <message>: <error>", followed by an empty line in the file.
void ErrorExc(std::string_view message, const support::Error& error);

// FATAL line, then the process ends with status 1. Only the driver calls these.
[[noreturn]] void FatalMessage(const std::string& message);
template <typename... Args>
[[noreturn]] void Fatal(const Args&... values) {
  FatalMessage(detail::Join(values...));
}
// FATAL line "FATAL: <message>: <error>", followed by an empty line in the
// file, then exit status 1.
[[noreturn]] void FatalExc(std::string_view message, const support::Error& error);

// The RFC 3339 local time with whole seconds used in file and writer lines.
std::string Timestamp();

}  // namespace tarnwick::log
