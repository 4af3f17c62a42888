// The collector bridge: the host side of the on-device collector.
//
// The bridge pushes the carried collector build that fits the phone's CPU ABI
// into the phone's temporary folder, runs it through `adb shell` and decodes
// what it prints:
//   <exe> find <folder>      one JSON object per line, one line per file
//   <exe> find -H <folder>   the same with "md5", "sha1", "sha256", "sha512"
//   <exe> ps                 one JSON array of process objects, or null
// Objects are decoded by key; unknown keys (such as "mime_type") are ignored.
// A find line that does not decode is skipped; a ps listing that does not
// decode is rejected whole. Every integer of ProcessInfo, and the ids of
// FileInfo, must fit an unsigned 32-bit value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb/adb.h"
#include "support/base/error.h"

namespace support::json {
class Writer;
}

namespace tarnwick::adb {

// One file on the phone. Field order is the key order of every JSON written
// from it: path, size, mode, user_id, user_name, group_id, group_name,
// changed_time, modified_time, access_time, error, context, sha1, sha256,
// sha512, md5.
struct FileInfo {
  std::string Path;
  int64_t Size = 0;
  std::string Mode;
  uint32_t UserId = 0;
  std::string UserName;
  uint32_t GroupId = 0;
  std::string GroupName;
  int64_t ChangeTime = 0;
  int64_t ModifiedTime = 0;
  int64_t AccessTime = 0;
  std::string Error;
  std::string Context;
  std::string SHA1;
  std::string SHA256;
  std::string SHA512;
  std::string MD5;

  bool operator==(const FileInfo&) const = default;
  void WriteJson(support::json::Writer& w) const;
};

// One process on the phone. Field order is the key order of every JSON
// written from it: pid, uid, ppid, pgroup, psid, filename, priority, state,
// user_time, kernel_time, path, context, previous_context, command_line, env,
// cwd. An absent list (JSON null) is std::nullopt; an empty one is [].
struct ProcessInfo {
  uint32_t Pid = 0;
  uint32_t Uid = 0;
  uint32_t Ppid = 0;
  uint32_t Pgroup = 0;
  uint32_t Psid = 0;
  std::string Filename;
  uint32_t Priority = 0;
  std::string State;
  uint32_t UserTime = 0;
  uint32_t KernelTime = 0;
  std::string Path;
  std::string Context;
  std::string PreviousContext;
  std::optional<std::vector<std::string>> CommandLine;
  std::optional<std::vector<std::string>> Environment;
  std::string WorkingDirectory;

  bool operator==(const ProcessInfo&) const = default;
  void WriteJson(support::json::Writer& w) const;
};

// The collector on one phone, reached through the run's client `adb` (not
// owned; it outlives the record). Installed is false when the record is made
// and no operation changes it (the phone is asked instead, see isInstalled).
class Collector {
 public:
  Collector(const ADB& adb, std::string exe_path, std::string architecture)
      : ExePath(std::move(exe_path)), Architecture(std::move(architecture)), adb_(&adb) {}

  std::string ExePath;  // phone path: the phone's temporary folder + "collector"
  bool Installed = false;
  std::string Architecture;  // ro.product.cpu.abi, e.g. arm64-v8a or x86_64

  // The client the collector's commands run through.
  const ADB& Adb() const { return *adb_; }

  // Puts a fresh copy of the matching build on the phone: removes an older
  // copy ("rm"), writes the build into a host temporary file "collector_*"
  // (removed again on every path out), pushes it to ExePath and runs
  // "chmod +x". Fails before anything is written when no build fits the
  // ABI (CollectorBuildFor) or this executable carries none for it, and
  // otherwise with the host or adb error of the failed step.
  support::Status Install() const;

  // Whether ExePath names a regular file on the phone; false also when the
  // question fails.
  bool isInstalled() const;

  // Lists the files under the phone folder `path`, without digests,
  // reinstalling the collector first when it has gone missing. Lines that do
  // not decode are skipped. Fails with the install error or the command's,
  // and then lists nothing.
  support::Result<std::vector<FileInfo>> Find(const std::string& path) const;
  // As Find, handing the records to `sink` one by one while the listing
  // arrives, so that neither its text nor its records are held whole. When
  // the command fails after printing part of the listing, the records of
  // that part have reached `sink` already: the caller must drop them.
  support::Status Find(const std::string& path, const FileSink& sink) const;

  // As Find, with the content digests computed on the phone.
  support::Result<std::vector<FileInfo>> FindHash(const std::string& path) const;

  // Lists the phone's processes; nothing (not an empty list) when the
  // collector printed null. Fails with the install error, the command's, or
  // the decoding error of the listing.
  support::Result<std::optional<std::vector<ProcessInfo>>> Processes() const;

  // The text that Processes decodes: what "<ExePath> ps" printed, reinstalling
  // the collector first when it has gone missing. Fails with the install
  // error or the command's.
  support::Result<std::string> ProcessListing() const;

  // Runs "rm <ExePath>" on the phone and returns that command's outcome.
  support::Status Clean() const;

  // The record in acquisition.json: ExePath, Installed, Adb (ExePath and
  // Serial of the client at the time of writing), Architecture.
  void WriteJson(support::json::Writer& w) const;

 private:
  support::Status EnsureInstalled() const;
  support::Status RunFind(const std::vector<std::string>& args, const FileSink& sink) const;

  const ADB* adb_;  // never null: set from a reference, a pointer so that records copy
};

// Makes the Collector for a phone whose temporary folder is `tmp_dir` (ending
// in "/") and whose CPU ABI is `architecture`, and installs it. Returns the
// record, or Install's error.
support::Result<Collector> GetCollector(const ADB& adb, std::string_view tmp_dir,
                                        std::string_view architecture);

// The carried build for an ABI, by prefix, the first that fits:
// "armeabi-v" -> "collector_arm", "arm64-v8" -> "collector_arm64",
// "x86_64" -> "collector_x86_64", "x86" -> "collector_x86"; fails, naming
// the ABI, for anything else.
support::Result<std::string> CollectorBuildFor(std::string_view architecture);

// Decodes one find line into a record, or nothing when it is not exactly one
// JSON object whose known keys hold values of their field's type and range.
std::optional<FileInfo> DecodeFileInfo(std::string_view line);

// Decodes find output: each "\n"-separated line on its own, bad lines skipped.
std::vector<FileInfo> DecodeFindOutput(std::string_view text);
void DecodeFindOutput(std::string_view text, const FileSink& sink);

// Decodes find output written in pieces of any size, as DecodeFindOutput
// decodes the whole text, handing each record to `sink` as soon as its line
// is complete; Finish decodes the last line when no line feed ended it. The
// record handed over is reused for the next line.
class FindLineDecoder final : public support::Writer {
 public:
  explicit FindLineDecoder(FileSink sink);
  ~FindLineDecoder() override;
  support::Status Write(std::string_view data) override;
  void Finish();

 private:
  class Lines;
  std::unique_ptr<Lines> lines_;
};

// Decodes ps output: one JSON array of process objects, or null (nothing).
// Any element that does not decode rejects the whole listing.
support::Result<std::optional<std::vector<ProcessInfo>>> DecodeProcesses(std::string_view text);

}  // namespace tarnwick::adb
