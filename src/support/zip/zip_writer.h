// A streaming zip writer for forward-only sinks (no seeking).
//
// Each file entry is written as: local header (flag bit 3 set, CRC and sizes
// zero), deflated data, then a data descriptor with its signature holding the
// CRC-32 and sizes (8-byte sizes when the entry needs Zip64). Folder entries
// (names ending in "/") are stored with no data and no descriptor. Every
// header carries the extended-timestamp extra field 0x5455 (flags 1, Unix
// seconds). Close writes the central directory and the end record, with the
// Zip64 end record and locator when the entry count, the directory size or
// its offset passes the classic limits; an entry whose size or offset passes
// them gets a Zip64 extra field in the central directory and states version
// 4.5 as needed. General-purpose bit 11 is set for non-ASCII UTF-8 names.
//
// Two header profiles exist: the streaming one (made by MS-DOS 2.0, no
// attributes, MS-DOS time in local time) and the Unix one used for archiving
// a folder (made by Unix 2.0, the file mode in the upper 16 bits of the
// external attributes plus the MS-DOS folder and read-only bits, MS-DOS time
// in UTC).
//
// Output passes through a 4096-byte buffer; Close flushes it. The writer is
// for one thread of control, although it compresses on worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/io.h"
#include "support/zip/records.h"

namespace support::zip {

using detail::DosTimeZone;

class ParallelDeflater;
class WorkerPool;

inline constexpr size_t kOutputBufferBytes = 4096;

struct EntryHeader {
  // "/"-separated; a trailing "/" makes a folder entry.
  std::string name;
  std::int64_t modified_unix_seconds = 0;
  DosTimeZone dos_time_zone = DosTimeZone::kLocal;
  // Set: made by Unix, attributes from this st_mode. Unset: made by MS-DOS, attributes 0.
  std::optional<std::uint32_t> unix_mode;
  // The expected size; from 4 GiB up the local header already carries Zip64 fields.
  std::uint64_t size_hint = 0;
};

// The streaming archive's header: made by MS-DOS, no attributes, local time.
EntryHeader StreamingEntryHeader(std::string name, std::int64_t modified_unix_seconds);

// The folder archive's header: made by Unix with `mode` (an st_mode), UTC time.
EntryHeader UnixEntryHeader(std::string name, std::uint32_t mode,
                            std::int64_t modified_unix_seconds, std::uint64_t size_hint);

struct WriterOptions {
  int compression_level = 5;
  size_t chunk_bytes = 512 * 1024;
  // Threads for compression; 0 means one per CPU the process may use (at most
  // 32), 1 compresses on the caller's thread.
  unsigned workers = 0;
};

class ZipWriter {
 public:
  // `out` must outlive the writer. Nothing is written before the first entry.
  explicit ZipWriter(Writer& out, WriterOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // CreateEntry ends the open entry (if any) and starts a new one. The
  // returned sink takes the entry's content, compressed as it arrives; it
  // stays valid until the next CreateEntry, AddFile, AddDirectory or Close.
  // A folder entry's sink refuses data. Fails with the failure of ending the
  // previous entry, after Close, or for a name too long for the format.
  Result<Writer*> CreateEntry(const EntryHeader& header);

  // AddFile starts a file entry with the Unix profile; the data is streamed
  // through the returned sink like CreateEntry's.
  Result<Writer*> AddFile(std::string name, std::uint32_t mode, std::int64_t modified_unix_seconds,
                          std::uint64_t size_hint);
  // AddDirectory adds a folder entry with the Unix profile; "/" is appended
  // to `name` when it does not end with one.
  Status AddDirectory(std::string name, std::uint32_t mode, std::int64_t modified_unix_seconds);

  // Close ends the open entry, writes the central directory and the end
  // records and flushes the buffer. A second Close does nothing.
  Status Close();

  // Bytes handed to the sink so far, including the buffered ones.
  std::uint64_t offset() const { return out_.offset(); }

 private:
  class EntrySink;
  struct Record {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    detail::DosDateTime dos{};
    std::uint32_t unix_seconds = 0;
    std::uint16_t made_by = 0;
    std::uint32_t external_attributes = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
    bool zip64_in_local = false;
    bool folder = false;
  };

  // Buffered, counting view of the sink; after a failure it only repeats it.
  class Output {
   public:
    explicit Output(Writer& out) : out_(out) { buffer_.reserve(kOutputBufferBytes); }
    Status Write(std::string_view data);
    Status Flush();
    std::uint64_t offset() const { return offset_; }
    const std::optional<Error>& failure() const { return failure_; }

   private:
    Writer& out_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
    std::optional<Error> failure_;
  };

  Status FinishEntry();
  Status WriteCentralDirectory();
  WorkerPool* Pool();

  Output out_;
  WriterOptions options_;
  std::vector<Record> records_;
  std::optional<Record> open_;
  std::unique_ptr<ParallelDeflater> deflater_;
  std::unique_ptr<EntrySink> sink_;
  std::unique_ptr<WorkerPool> pool_;
  bool closed_ = false;
};

}  // namespace support::zip
