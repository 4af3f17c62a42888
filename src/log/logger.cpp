#include "log/logger.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "support/base/calendar.h"
#include "support/base/fd.h"
#include "support/base/quote.h"
#include "support/console/console.h"
#include "support/paths/no_follow.h"

namespace tarnwick::log {

namespace console = support::console;

std::string_view String(LEVEL level) {
  switch (level) {
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    case FATAL:
      return "FATAL";
    default:
      return "";
  }
}

Logger& Get() {
  // A function-local static is initialised exactly once, also under concurrent calls.
  static Logger logger;
  return logger;
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  const support::LocalTime local = support::LocalCalendarTime(now).value_or(support::LocalTime{});
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local.fields);
  long offset = local.utc_offset_seconds;
  if (offset == 0) return fmt::format("{}Z", date);
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", date, sign, offset / 3600, (offset % 3600) / 60);
}

std::string MarkContinuations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += kContinuationMark;
  }
  return out;
}

void Logger::Out(LEVEL level, const std::string& raw_message, Form form) {
  std::string_view raw = raw_message;
  // One trailing line feed (text from the phone may end in one) leaves an
  // empty line after the record in the file, as the blank-line form does.
  const bool trailing_break = raw.ends_with('\n');
  if (trailing_break) raw.remove_suffix(1);
  // Every further line break starts a marked continuation, so no text in a
  // message can begin a line that reads as a record of its own.
  const std::string body = MarkContinuations(support::EscapeControls(raw));
  const std::string end = trailing_break || form.blank_line_after ? "\n" : "";
  if (level >= LogLevel) {
    std::string text = body;
    if (form.label != 0) text = fmt::format("{}: {}", String(form.label), text);
    if (level == DEBUG) text = "DEBUG: " + text;
    if (Color && level >= WARNING) {
      text = console::Styled(text, console::Color::kRed, console::Weight::kBold);
    }
    text.push_back('\n');
    console::WriteStdout(text);
  }
  std::string message = body;
  if (form.label != 0 && !form.label_on_console_only) {
    message = fmt::format("{}: {}", String(form.label), message);
  }
  message += end;

  std::lock_guard lock(mu_);
  const bool to_file = fd_ && level >= FileLogLevel;
  const bool to_writer = writer_active_ && writer_ != nullptr && level >= FileLogLevel;
  const bool to_pending = buffering_ && level >= FileLogLevel;
  if (!to_file && !to_writer && !to_pending) return;
  std::string line = fmt::format("{} [{}] {}\n", Timestamp(), String(level), message);
  // One write per line: the file is opened with O_APPEND, so the line lands
  // whole at the end even if another process appends too.
  if (to_file) {
    // Logging never fails its caller, but a log file that stopped taking lines
    // (a full disk) is said once on the console, naming the file.
    if (auto written = support::WriteAll(fd_.get(), line, file_name_); !written && !file_failed_) {
      file_failed_ = true;
      std::string text = fmt::format("{}: Failed to write to the log file {}: {}", String(ERROR),
                                     file_name_, written.error());
      if (Color) text = console::Styled(text, console::Color::kRed, console::Weight::kBold);
      console::WriteStdout(text + "\n");
    }
  }
  if (to_writer) (void)writer_->Write(line);
  if (to_pending) pending_ += line;
}

void Logger::BufferUntilCapture() {
  std::lock_guard lock(mu_);
  buffering_ = true;
}

support::Result<CloseFunc> Logger::EnableFileLog(LEVEL /*level*/, const std::string& path) {
  if (path.empty()) return support::Fail("invalid file path");
  // A link planted at the log's name must not make the log land elsewhere.
  auto opened = support::paths::CreateFileNoFollow(
      path, 0666, support::paths::FileAccess::kWriteOnly, support::paths::ExistingFile::kAppend);
  if (!opened) return std::unexpected(opened.error());
  support::Fd fd(*opened);
  // The level argument is not applied: the file sink shares FileLogLevel with
  // the writer sink.
  std::lock_guard lock(mu_);
  fd_ = std::move(fd);
  file_name_ = path;
  if (buffering_) {
    (void)support::WriteAll(fd_.get(), pending_, file_name_);  // logging never fails its caller
    EndBuffering();
  }
  return CloseFunc([this] { CloseFileLog(); });
}

support::Result<CloseFunc> Logger::EnableWriterLog(LEVEL level, support::Writer& sink) {
  std::lock_guard lock(mu_);
  writer_ = &sink;
  writer_active_ = true;
  FileLogLevel = level;
  if (buffering_) {
    (void)writer_->Write(pending_);
    EndBuffering();
  }
  return CloseFunc([this] { CloseWriterLog(); });
}

void Logger::EndBuffering() {
  buffering_ = false;
  std::string().swap(pending_);
}

void Logger::CloseFileLog() {
  std::lock_guard lock(mu_);
  if (fd_) {
    (void)fd_.close();  // logging never fails its caller
    file_name_.clear();
  }
}

void Logger::CloseWriterLog() {
  std::lock_guard lock(mu_);
  writer_active_ = false;
  writer_ = nullptr;
}

void ErrorExc(std::string_view message, const support::Error& error) {
  Get().Out(ERROR, fmt::format("{}: {}", message, error.message()),
            {.label = ERROR, .blank_line_after = true});
}

void FatalMessage(const std::string& message) {
  Get().Out(FATAL, message);
  std::_Exit(1);
}

void FatalExc(std::string_view message, const support::Error& error) {
  Get().Out(FATAL, fmt::format("{}: {}", message, error.message()),
            {.label = FATAL, .blank_line_after = true});
  std::_Exit(1);
}

}  // namespace tarnwick::log
