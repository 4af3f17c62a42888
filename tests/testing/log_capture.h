// Records the log lines written while it lives, without their timestamps.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/base/io.h"
#include "support/base/strings.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() {
    auto close = tarnwick::log::Get().EnableWriterLog(tarnwick::log::DEBUG, sink_);
    EXPECT_TRUE(close.has_value());
    if (close) close_ = *close;
  }
  ~LogCapture() {
    if (close_) close_();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything recorded, timestamps included.
  const std::string& Text() const { return sink_.text(); }
  // "[LEVEL] message" per line, without the adb client's per-child records
  // ("[DEBUG] adb child ..."), which AllLines keeps.
  std::vector<std::string> Lines() const { return Collect(false, true); }
  std::vector<std::string> AllLines() const { return Collect(true, true); }
  // The messages of Lines(), without their levels.
  std::vector<std::string> Messages() const { return Collect(false, false); }

 private:
  std::vector<std::string> Collect(bool child_records, bool levels) const {
    std::vector<std::string> out;
    for (std::string_view line : support::Split(sink_.text(), "\n")) {
      size_t at = line.find(" [");
      if (at == std::string_view::npos) continue;
      std::string_view entry = line.substr(at + 1);
      if (!child_records && entry.starts_with("[DEBUG] adb child ")) continue;
      if (!levels) entry.remove_prefix(std::min(entry.size(), entry.find("] ") + 2));
      out.emplace_back(entry);
    }
    return out;
  }

  support::StringWriter sink_;
  tarnwick::log::CloseFunc close_;
};

}  // namespace testing_support
