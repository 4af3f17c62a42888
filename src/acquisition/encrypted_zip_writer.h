// The streaming archive <UUID>.zip.age: a zip archive encrypted while it is
// written, as one age v1 stream (binary) to the X25519 recipients in key.txt.
//
// Three layers, owned here and torn down only by Close, innermost first:
//   zip writer  -> 4096-byte buffer -> age stream -> output file
// Each layer runs on a thread of its own (deflate on several), with bounded
// queues between them, so that a large entry moves at the speed of its
// slowest stage rather than of all of them added up; the entry's digest has
// its own thread too. Two digests are computed on the way, so nothing is read twice: the SHA-256
// of each entry's content (for entries.sha256, see AddEntryDigests) and the
// SHA-256 of the whole output file, which Close logs and writes beside it as
// "<UUID>.zip.age.sha256" (one line in the format sha256sum -c reads).
// Entries are deflated (level 5) in creation order with data descriptors and
// the streaming header profile (made by MS-DOS 2.0, no attributes, local
// MS-DOS time plus the extended timestamp). No entry is held whole in memory.
// Not safe for concurrent use; entries are added one after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/archive_file.h"
#include "acquisition/host_file.h"
#include "support/age/encrypt_writer.h"
#include "support/base/error.h"
#include "support/base/io.h"
#include "support/base/stage_writer.h"
#include "support/digest/sha256.h"
#include "support/zip/zip_writer.h"

namespace tarnwick::acquisition {

class EncryptedZipWriter {
 public:
  // Releases the file if Close was never called (the archive is then incomplete).
  ~EncryptedZipWriter();
  EncryptedZipWriter(const EncryptedZipWriter&) = delete;
  EncryptedZipWriter& operator=(const EncryptedZipWriter&) = delete;

  // CreateFile starts the entry `name` (modified now) and returns its sink,
  // valid until the next entry is created or the archive is closed. Fails
  // once the writer is closed, with the name check's error, with the zip
  // writer's error unchanged, or, while the output file refuses bytes (a full
  // file system), with that refusal (kWriteRefused) and no entry started.
  // A sink write that the file refused fails the same way; what the entry
  // had received stays in the archive, which is still finished whole when
  // room comes back or the reserve takes the last bytes (ArchiveFile).
  support::Result<support::Writer*> CreateFile(std::string_view name);

  // CreateFileFromReader adds an entry holding everything `source` yields.
  // Fails wrapping CreateFile's error or the copy's (kinds kept); bytes
  // copied before a copy failure stay in the archive as the entry's content.
  support::Status CreateFileFromReader(std::string_view name, support::Reader& source);
  support::Status CreateFileFromString(std::string_view name, std::string_view text);
  support::Status CreateFileFromBytes(std::string_view name, std::span<const std::byte> bytes);
  // CreateFileFromPath adds a copy of the host file `path`; fails wrapping
  // the open's error (naming the path), or as CreateFileFromReader.
  support::Status CreateFileFromPath(std::string_view name, const std::string& path);

  // AddEntryDigests adds the entry `name` holding one line per entry written
  // so far, in archive order, in the format sha256sum -c reads (digest, two
  // spaces, entry name), so that the unzipped archive can be checked with
  // sha256sum -c. Folder entries (names ending in "/") and entries whose
  // writing failed have no line. The archive's finishing bytes follow, so
  // from here on the output file's reserve is used. Fails
  // as CreateFileFromReader, or when no digest could be computed.
  support::Status AddEntryDigests(std::string_view name);

  // Close finishes the zip, the age stream and the file, always all three,
  // and returns the first failure. Success is logged once, followed by the
  // SHA-256 of the file, which is also written to "<output path>.sha256"
  // (mode 0644); a digest file that cannot be written is an ERROR line and
  // no failure of the archive, which is whole by then.
  // A second Close does nothing and succeeds.
  support::Status Close();

  // Keeps the entry `name` (open or written) out of AddEntryDigests: its
  // content is only a part of its source's.
  void LeaveOutOfDigests(std::string_view name);
  // The entries whose writing the output file refused (a full file system):
  // each name, the content bytes the entry took, and the refusal's text.
  struct RefusedEntry {
    std::string name;
    std::uint64_t bytes = 0;
    std::string why;
  };
  const std::vector<RefusedEntry>& RefusedEntries() const { return refused_entries_; }
  // The content bytes the open entry has taken so far (0 when none is open);
  // waits for the entry's thread as ContentBytes does.
  std::uint64_t OpenEntryBytes() {
    if (entry_name_.empty()) return 0;
    return ContentBytes() - entry_start_bytes_;
  }

  // Entries created so far, and the content bytes written into them.
  std::uint64_t EntryCount() const { return entry_count_; }
  // ContentBytes waits for the open entry's thread to pass on what it was given.
  std::uint64_t ContentBytes() {
    if (entry_stage_) (void)entry_stage_->Flush();
    return entry_.bytes.load(std::memory_order_relaxed);
  }

  const std::string& GetOutputPath() const { return output_path_; }
  // The name of the entry still open for writing (the last one created), or
  // empty before the first entry and after Close.
  const std::string& OpenEntryName() const { return entry_name_; }
  bool IsClosed() const { return closed_; }

 private:
  friend support::Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(
      std::string_view uuid, const std::string& program_directory,
      const std::string& output_directory);
  EncryptedZipWriter() = default;
  support::Status checkClosed() const;
  // The entries that end the archive follow; they may use the file's reserve.
  void BeginFinishing();

  // Ends the digest of the open entry, if any, and records it.
  support::Status FinishEntryDigest();
  // Waits until every byte that left the zip writer has reached the file, so
  // that the file's state may be asked on this thread.
  void DrainToFile();
  // Waits until the open entry's thread has passed on every byte, and ends it.
  void EndEntryStage();

  // Passes bytes to the file and keeps, for the entry's thread, whether the
  // file refused any (the file itself is touched only by the writing thread).
  class FileSink final : public support::Writer {
   public:
    support::Status Write(std::string_view data) override;
    std::optional<support::Error> Refused() const;
    // Asks the file again (it retries what it keeps); only while no stage writes.
    std::optional<support::Error> Recheck();
    ArchiveFile* file = nullptr;

   private:
    mutable std::mutex mu_;
    std::optional<support::Error> refused_;
  };

  // Hashes the open entry's content on the digest stage's thread.
  class DigestSink final : public support::Writer {
   public:
    support::Status Write(std::string_view data) override {
      sha.Update(data);
      return {};
    }
    support::digest::Sha256 sha;
  };

  // The open entry's sink, hashing what it passes on.
  class EntrySink final : public support::Writer {
   public:
    support::Status Write(std::string_view data) override;
    support::Writer* sink = nullptr;
    support::StageWriter* digest = nullptr;
    FileSink* file = nullptr;
    bool failed = false;
    std::string failure;                   // the first refusal's text
    std::atomic<std::uint64_t> bytes = 0;  // over all entries
  };
  struct EntryDigest {
    std::string name;
    std::string hex;
  };

  // Declared from the file up, so that each stage ends before what it writes to.
  std::unique_ptr<ArchiveFile> file_;
  FileSink file_sink_;
  std::unique_ptr<support::StageWriter> file_stage_;
  std::unique_ptr<support::digest::StagedSha256Writer> file_digest_;
  std::unique_ptr<support::age::EncryptWriter> enc_writer_;
  std::unique_ptr<support::StageWriter> enc_stage_;
  std::unique_ptr<support::zip::ZipWriter> zip_writer_;
  DigestSink digest_sink_;
  std::unique_ptr<support::StageWriter> digest_stage_;
  std::string output_path_;
  bool closed_ = false;
  bool finishing_ = false;
  EntrySink entry_;
  // Between the caller and entry_ while an entry is open.
  std::unique_ptr<support::StageWriter> entry_stage_;
  std::string entry_name_;  // empty when no entry is open
  std::vector<EntryDigest> entry_digests_;
  std::vector<std::string> left_out_;  // names kept out of the digests
  std::vector<RefusedEntry> refused_entries_;
  std::uint64_t entry_start_bytes_ = 0;  // entry_.bytes when the open entry began
  std::uint64_t entry_count_ = 0;
};

// WriteDigestFile writes "<archive path>.sha256" (mode 0644, no link followed)
// holding the sha256sum -c line for the archive's file name, and returns that
// path. Fails with the error of creating or writing it.
support::Result<std::string> WriteDigestFile(const std::string& archive_path,
                                             std::string_view hex_digest);

// NewEncryptedZipWriter reads key.txt from the program directory and creates
// "<uuid>.zip.age" there (mode 0600), encrypted to every recipient the key
// file names. Fails when there is no key file (nothing created), with
// LoadPublicKeys's error (nothing created; also logged as a WARNING that
// the acquisition will not be encrypted), or wrapping the error of creating
// the output file or of starting the age stream (the half-created file is
// deleted).
support::Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(std::string_view uuid);
// The same with an explicit program directory.
support::Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(
    std::string_view uuid, const std::string& program_directory);
// The same with the archive (and later its sidecar) in `output_directory`
// instead of the program directory, which still holds key.txt.
support::Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(
    std::string_view uuid, const std::string& program_directory,
    const std::string& output_directory);

// validateZipEntryName accepts a name for the archive or fails for an empty
// name or, quoting it, for an unsafe one. Unsafe are names with a backslash
// or NUL, a leading "/", a drive prefix ("C:"), a ".." segment, or that
// clean to ".". Accepted names are stored unchanged.
support::Status validateZipEntryName(std::string_view name);

}  // namespace tarnwick::acquisition
