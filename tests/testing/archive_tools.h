// Test helpers for archive tests: running the real age and zip tools, and
// reading python3's view of a zip archive (the folder and file helpers are
// those of testing/temp_dir.h).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <simdjson.h>

#include "support/base/error.h"
#include "support/base/io.h"
#include "support/base/quote.h"
#include "testing/digest.h"
#include "testing/temp_dir.h"

namespace testing_archive {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

struct CommandResult {
  int status = -1;     // exit status, or -1 when the command did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `command` through /bin/sh; arguments must already be shell-quoted.
// On Windows through cmd.exe, where the Linux tools (age, unzip, python3)
// are not found: the tests that need them skip there.
inline CommandResult RunShell(const std::string& command) {
  CommandResult result;
#ifdef _WIN32
  FILE* pipe = ::_popen((command + " 2>&1").c_str(), "rb");
#else
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
#endif
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
#ifdef _WIN32
  result.status = ::_pclose(pipe);
#else
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return result;
}

inline std::string Q(const std::string& word) {
  return support::ShellQuote(word);
}

inline bool HaveTool(const std::string& name) {
  return RunShell("command -v " + Q(name)).status == 0;
}

// Skips the calling test unless every named tool is on the search path.
#define TARNWICK_REQUIRE_TOOLS(...)                                                      \
  for (const char* tool : {__VA_ARGS__}) {                                               \
    if (!::testing_archive::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed"; \
  }

// An age identity made by age-keygen inside `dir`; recipient is its public key.
struct AgeIdentity {
  std::string identity_path;
  std::string recipient;
};

inline AgeIdentity MakeAgeIdentity(const TempDir& dir) {
  AgeIdentity id{dir / "identity.txt", ""};
  CommandResult gen = RunShell("age-keygen -o " + Q(id.identity_path));
  EXPECT_EQ(gen.status, 0) << gen.output;
  CommandResult pub = RunShell("age-keygen -y " + Q(id.identity_path));
  EXPECT_EQ(pub.status, 0) << pub.output;
  id.recipient = pub.output.substr(0, pub.output.find('\n'));
  return id;
}

// Decrypts `in` with age -d into `out`; returns age's output on failure.
inline CommandResult AgeDecrypt(const AgeIdentity& id, const std::string& in,
                                const std::string& out) {
  return RunShell("age -d -i " + Q(id.identity_path) + " -o " + Q(out) + " " + Q(in));
}

// The python3 zipfile view of an archive, as JSON text (see zip_view.py).
inline CommandResult InspectZip(const std::string& zip, bool with_content = true) {
  return RunShell("python3 " + Q(std::string(TARNWICK_SOURCE_DIR) + "/tests/testing/zip_view.py") +
                  (with_content ? "" : " --no-content") + " " + Q(zip));
}

struct ZipEntryView {
  std::string name;
  std::uint64_t flag_bits, compress_type, create_system, create_version, extract_version;
  std::uint64_t external_attr, internal_attr, file_size, compress_size, crc, header_offset;
  std::vector<std::int64_t> date_time;
  std::string extra, comment, sha256;
};
struct ZipView {
  bool ok = false;        // python3 could read the archive
  std::string bad_entry;  // testzip's first bad entry, empty when all CRCs match
  std::vector<ZipEntryView> entries;
  std::string raw;  // the inspector's output, for failure messages
};

inline ZipView ReadZipView(const std::string& zip, bool with_content = true) {
  ZipView view;
  CommandResult r = InspectZip(zip, with_content);
  view.raw = r.output;
  if (r.status != 0) return view;
  simdjson::dom::parser parser;
  simdjson::padded_string json(r.output);
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc)) return view;
  if (!doc["bad_entry"].is_null())
    view.bad_entry = std::string(doc["bad_entry"].get_string().value());
  for (simdjson::dom::element e : doc["entries"].get_array()) {
    ZipEntryView v;
    v.name = std::string(e["name"].get_string().value());
    v.flag_bits = e["flag_bits"].get_uint64();
    v.compress_type = e["compress_type"].get_uint64();
    v.create_system = e["create_system"].get_uint64();
    v.create_version = e["create_version"].get_uint64();
    v.extract_version = e["extract_version"].get_uint64();
    v.external_attr = e["external_attr"].get_uint64();
    v.internal_attr = e["internal_attr"].get_uint64();
    v.file_size = e["file_size"].get_uint64();
    v.compress_size = e["compress_size"].get_uint64();
    v.crc = e["crc"].get_uint64();
    v.header_offset = e["header_offset"].get_uint64();
    for (simdjson::dom::element d : e["date_time"].get_array())
      v.date_time.push_back(d.get_int64());
    v.extra = std::string(e["extra"].get_string().value());
    v.comment = std::string(e["comment"].get_string().value());
    if (with_content) v.sha256 = std::string(e["sha256"].get_string().value());
    view.entries.push_back(std::move(v));
  }
  view.ok = true;
  return view;
}

using testing_support::Sha256Hex;

// The hex text of the extended-timestamp extra field 0x5455 (flags 1) for `unix_seconds`.
inline std::string TimestampExtraHex(std::uint32_t unix_seconds) {
  std::string out =
      "55540500"
      "01";
  for (int i = 0; i < 4; ++i) out += fmt::format("{:02x}", (unix_seconds >> (8 * i)) & 0xff);
  return out;
}

// A file sink for tests that write zip or age data straight to disk.
class FileSink final : public support::Writer {
 public:
  explicit FileSink(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  support::Status Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) return support::Fail("test file sink: write failed");
    return {};
  }
  void Close() { out_.close(); }

 private:
  std::ofstream out_;
};

// Accepts `limit` bytes, then fails every write with "sink full".
class FailingSink final : public support::Writer {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  support::Status Write(std::string_view data) override {
    if (written_ + data.size() > limit_) return support::Fail("sink full");
    written_ += data.size();
    return {};
  }
  size_t written() const { return written_; }

 private:
  size_t limit_;
  size_t written_ = 0;
};

// Deterministic test data: `kind` "random" is incompressible, "text" is log-like.
inline std::string MakeData(size_t size, const std::string& kind, std::uint64_t seed = 1) {
  std::string out;
  out.reserve(size);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* kWords[] = {
      "ActivityManager", "Start", "proc", "pid=", "uid 10123", "for service",
      "com.android.",    "I/",    "W/",   "\n",   " ",         "1234"};
  while (out.size() < size) {
    if (kind == "random") {
      std::uint64_t v = next();
      for (int i = 0; i < 8 && out.size() < size; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
    } else {
      out += kWords[next() % std::size(kWords)];
    }
  }
  out.resize(size);
  return out;
}

}  // namespace testing_archive
