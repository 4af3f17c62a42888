// The output file under the streaming archive's layers.
//
// A file system that fills up in the middle of a run must not leave an archive
// that can be neither decrypted nor unzipped. So this sink keeps space
// allocated past what it has written (a reserve, where the file system can
// allocate ahead), and when a write cannot go to the file it keeps the bytes
// in memory instead of failing: the age and zip layers above stay whole, the
// writer reports the failure to the entry being written, and the bytes go out
// as soon as there is room again, at the latest when the archive is finished
// into the reserve. Only when the kept bytes exceed a bound, or the finishing
// bytes do not fit, is the archive lost; Close then reports the failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/host_file.h"
#include "support/base/error.h"
#include "support/base/io.h"

namespace tarnwick::acquisition {

class ArchiveFile final : public support::Writer {
 public:
  // The reserve covers what the writer's stages may still hold for the entry
  // that was being written (at most 34 deflate chunks of 512 KiB in flight,
  // 3 MiB before the zip writer and 1.5 MiB in each of the encryption and
  // write stages) and the entries that end the archive (entry digests,
  // acquisition.json, command.log, the central directory).
  static constexpr std::uint64_t kDefaultReserveBytes = 24 * 1024 * 1024;
  // More than that waiting in memory means the archive cannot be saved.
  static constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

  // Takes over `file`, open for writing at offset 0; `path` names it in errors.
  ArchiveFile(std::unique_ptr<HostFile> file, std::string path,
              std::uint64_t reserve_bytes = kDefaultReserveBytes,
              std::size_t max_kept_bytes = kMaxKeptBytes);

  // Write fails only once bytes were lost (more kept than the bound allows,
  // or after Close); a write the file refused is kept and shows in Failure.
  support::Status Write(std::string_view data) override;
  // Failure is the reason why bytes are still waiting to be written (the
  // write's system error, kWriteRefused for a full disk), or empty when
  // everything given has reached the file.
  // Retries the waiting bytes first.
  std::optional<support::Error> Failure();
  // From now on the reserve is used: the bytes that end the archive follow.
  void Finishing() { finishing_ = true; }
  // Close writes what is kept, releases the unused reserve and closes the file;
  // fails with the write failure when bytes could not be written.
  support::Status Close();

 private:
  // Extends the allocation to `end` plus the reserve; false when the file
  // system has no room (a file system that cannot allocate ahead gets no reserve).
  bool Reserve(std::uint64_t end);
  // Writes the kept bytes as far as the file takes them.
  void Drain();

  std::unique_ptr<HostFile> file_;
  std::string path_;
  std::uint64_t reserve_bytes_;
  std::size_t max_kept_bytes_;
  static constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;
  std::uint64_t written_ = 0;  // bytes in the file
  support::Writeback writeback_;
  std::uint64_t allocated_ = 0;  // bytes allocated from offset 0
  bool can_allocate_ = true;
  bool finishing_ = false;
  std::string kept_;
  std::optional<support::Error> failure_;
  std::optional<support::Error> lost_;
};

}  // namespace tarnwick::acquisition
