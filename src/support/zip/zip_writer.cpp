// Zip records, entry lifecycle and the central directory.
#include "support/zip/zip_writer.h"

#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <limits>
#include <thread>

#include "support/base/strings.h"
#include "support/zip/parallel_deflate.h"
#include "support/zip/records.h"
#include "support/zip/worker_pool.h"

namespace support::zip {
namespace {

using namespace detail;  // the shared signatures and field values

// Writes an archive front to back without returning to patch a header. CreateEntry ends the
// previous entry, writes a local header and hands out the sink, whose data goes through the
// deflater into Output, which counts and buffers it. FinishEntry drains the deflater, writes the
// descriptor and keeps the Record that WriteCentralDirectory later turns into a directory record.
// Output remembers its first failure and returns it from later writes.
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;
constexpr std::uint16_t kHostMsDos = 0;
constexpr std::uint16_t kHostUnix = 3;

constexpr std::uint16_t kExtraTimestamp = 0x5455;
constexpr std::uint8_t kTimestampModified = 1;

constexpr std::uint32_t kMsDosFolder = 0x10;
constexpr std::uint32_t kMsDosReadOnly = 0x01;
constexpr std::uint32_t kOwnerWrite = 0200;

// Also the markers that send a reader to the Zip64 fields. Limits are therefore tested with >=: a
// real size of exactly 0xffffffff would be read as the marker.
constexpr std::uint64_t kMax32 = 0xffffffff;
constexpr std::uint64_t kMax16 = 0xffff;

// The CPUs this process may run on (a container or taskset may allow fewer
// than the machine has), capped so that memory stays bounded on big machines.
unsigned DefaultWorkers() {
  constexpr unsigned kMaxDefaultWorkers = 32;
  unsigned cpus = std::thread::hardware_concurrency();
#ifndef _WIN32
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // hardware_concurrency may return 0; the lower bound turns that into one worker.
  return std::clamp(cpus, 1u, kMaxDefaultWorkers);
}

bool IsFolderName(std::string_view name) {
  return !name.empty() && name.back() == '/';
}

// A name that is neither ASCII nor valid UTF-8 stays unflagged, and its bytes are stored
// unchanged.
bool NeedsUtf8Flag(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && ValidUtf8(name);
}

std::string TimestampExtra(std::uint32_t unix_seconds) {
  detail::RecordBuilder b;
  // The payload is 5 bytes, one of flags and four of time, so the whole field takes 9.
  b.U16(kExtraTimestamp).U16(5).Bytes(std::string(1, static_cast<char>(kTimestampModified)));
  b.U32(unix_seconds);
  return b.str();
}

// A plain cast would wrap: -1 would become 4294967295, where the clamp gives 0.
std::uint32_t ClampUnixSeconds(std::int64_t t) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 0, kMax32));
}

}  // namespace

EntryHeader StreamingEntryHeader(std::string name, std::int64_t modified_unix_seconds) {
  return EntryHeader{std::move(name), modified_unix_seconds, DosTimeZone::kLocal, std::nullopt, 0};
}

EntryHeader UnixEntryHeader(std::string name, std::uint32_t mode,
                            std::int64_t modified_unix_seconds, std::uint64_t size_hint) {
  return EntryHeader{std::move(name), modified_unix_seconds, DosTimeZone::kUtc, mode, size_hint};
}

// The sink handed to callers for the open entry.
class ZipWriter::EntrySink final : public Writer {
 public:
  explicit EntrySink(ZipWriter& zip) : zip_(zip) {}
  Status Write(std::string_view data) override {
    // Checked first, so that a caller sees the output's own error and not the "finished entry" one
    // that would follow from it.
    if (zip_.out_.failure()) return std::unexpected(*zip_.out_.failure());
    if (!zip_.open_) return Fail("zip: write to a finished entry");
    if (zip_.open_->folder) {
      if (data.empty()) return {};
      return Fail("zip: cannot write data to a folder entry");
    }
    return zip_.deflater_->Write(data);
  }

 private:
  ZipWriter& zip_;
};

Status ZipWriter::Output::Write(std::string_view data) {
  if (failure_) return std::unexpected(*failure_);
  // Counted before the bytes leave the buffer, because header offsets must include what is still
  // waiting in it.
  offset_ += data.size();
  if (buffer_.size() + data.size() <= kOutputBufferBytes) {
    buffer_.append(data);
    return {};
  }
  // The buffered bytes come first in the stream. With 4000 buffered, 96 more still fit; 97 cause a
  // flush and are then buffered, while 4096 or more go straight to the output after it.
  if (auto s = Flush(); !s) return s;
  if (data.size() >= kOutputBufferBytes) {
    if (auto s = out_.Write(data); !s) {
      failure_ = s.error();
      return s;
    }
    return {};
  }
  buffer_.append(data);
  return {};
}

Status ZipWriter::Output::Flush() {
  if (failure_) return std::unexpected(*failure_);
  if (buffer_.empty()) return {};
  Status s = out_.Write(buffer_);
  // Cleared on failure too; failure_ keeps anything later from being written after the gap.
  buffer_.clear();
  if (!s) failure_ = s.error();
  return s;
}

ZipWriter::ZipWriter(Writer& out, WriterOptions options) : out_(out), options_(options) {
  if (options_.workers == 0) options_.workers = DefaultWorkers();
  // One sink serves all entries: it holds no entry state and looks at open_ on each write.
  sink_ = std::make_unique<EntrySink>(*this);
}

// Does not stand in for Close: an open entry is not ended and buffered bytes are not flushed.
ZipWriter::~ZipWriter() {
  // The deflater may still hold chunks queued on the pool; drop it first.
  deflater_.reset();
  pool_.reset();
}

// Called by a deflater once its entry has a second chunk, so an archive of small entries starts no
// threads. The pool then stays for later entries.
WorkerPool* ZipWriter::Pool() {
  if (options_.workers <= 1) return nullptr;
  if (!pool_) pool_ = std::make_unique<WorkerPool>(options_.workers);
  return pool_.get();
}

Result<Writer*> ZipWriter::CreateEntry(const EntryHeader& header) {
  if (closed_) return Fail("zip: writer is closed");
  if (auto s = FinishEntry(); !s) return std::unexpected(s.error());
  // The header's length field has 16 bits. By this point the previous entry has already been
  // ended.
  if (header.name.size() > kMax16) return Fail("zip: entry name too long");

  Record r;
  r.name = header.name;
  r.folder = IsFolderName(header.name);
  r.flags = (r.folder ? 0 : kFlagDataDescriptor) | (NeedsUtf8Flag(header.name) ? kFlagUtf8 : 0);
  r.method = r.folder ? kMethodStore : kMethodDeflate;
  r.dos = detail::ToDosDateTime(header.modified_unix_seconds, header.dos_time_zone);
  r.unix_seconds = ClampUnixSeconds(header.modified_unix_seconds);
  if (header.unix_mode) {
    std::uint32_t mode = *header.unix_mode;
    r.made_by = (kHostUnix << 8) | kVersion20;
    // A regular file with mode 0100644 gives 0x81a40000; a folder with 040555 gives 0x416d0011, as
    // it has no owner write bit.
    r.external_attributes = (mode << 16) | (r.folder ? kMsDosFolder : 0) |
                            ((mode & kOwnerWrite) == 0 ? kMsDosReadOnly : 0);
  } else {
    r.made_by = (kHostMsDos << 8) | kVersion20;
  }
  // Decided from the hint alone, since the header goes out before the real size is known.
  r.zip64_in_local = !r.folder && header.size_hint >= kMax32;
  // Must be read after FinishEntry, whose remaining data and descriptor move the offset.
  r.offset = out_.offset();

  std::string extra = TimestampExtra(r.unix_seconds);
  if (r.zip64_in_local) {
    // Sizes follow in the descriptor; the zeros here only announce 8-byte fields.
    extra += detail::RecordBuilder().U16(kExtraZip64).U16(16).U64(0).U64(0).str();
  }
  const std::uint32_t local_size = r.zip64_in_local ? kMax32 : 0;
  detail::RecordBuilder b;
  b.U32(kLocalHeaderSignature)
      .U16(r.zip64_in_local ? kVersion45 : kVersion20)
      .U16(r.flags)
      .U16(r.method)
      .U16(r.dos.time)
      .U16(r.dos.date)
      .U32(0)
      .U32(local_size)
      .U32(local_size)
      .U16(static_cast<std::uint16_t>(r.name.size()))
      .U16(static_cast<std::uint16_t>(extra.size()))
      .Bytes(r.name)
      .Bytes(extra);
  if (auto s = out_.Write(b.str()); !s) return std::unexpected(s.error());

  if (!r.folder) {
    // The deflater emits on the thread that calls Write and Finish, so out_ needs no lock.
    deflater_ = std::make_unique<ParallelDeflater>(
        options_.compression_level, options_.chunk_bytes, [this] { return Pool(); },
        [this](std::string_view data) { return out_.Write(data); });
  }
  // Set only once the header is written; if that fails, no entry is open.
  open_ = std::move(r);
  return sink_.get();
}

Result<Writer*> ZipWriter::AddFile(std::string name, std::uint32_t mode,
                                   std::int64_t modified_unix_seconds, std::uint64_t size_hint) {
  return CreateEntry(UnixEntryHeader(std::move(name), mode, modified_unix_seconds, size_hint));
}

Status ZipWriter::AddDirectory(std::string name, std::uint32_t mode,
                               std::int64_t modified_unix_seconds) {
  // CreateEntry tells folders by the slash alone; without it "docs" would become a deflated file
  // entry.
  if (!IsFolderName(name)) name.push_back('/');
  auto sink = CreateEntry(UnixEntryHeader(std::move(name), mode, modified_unix_seconds, 0));
  if (!sink) return std::unexpected(sink.error());
  return {};
}

Status ZipWriter::FinishEntry() {
  // Passes on an earlier output failure, so CreateEntry and Close stop even with no entry open.
  if (!open_) return out_.failure() ? Status(std::unexpected(*out_.failure())) : Status();
  Record r = std::move(*open_);
  // Cleared before the deflater finishes, so an entry that fails here is not finished twice and
  // the sink refuses more data.
  open_.reset();
  if (!r.folder) {
    std::unique_ptr<ParallelDeflater> deflater = std::move(deflater_);
    if (auto s = deflater->Finish(); !s) return s;
    r.crc = deflater->crc32();
    r.compressed = deflater->compressed_bytes();
    r.uncompressed = deflater->uncompressed_bytes();
    detail::RecordBuilder b;
    b.U32(kDataDescriptorSignature).U32(r.crc);
    // The width must match what the local header announced: with zip64_in_local even a 10-byte
    // entry gets 8-byte sizes.
    if (r.zip64_in_local || r.compressed >= kMax32 || r.uncompressed >= kMax32) {
      b.U64(r.compressed).U64(r.uncompressed);
    } else {
      b.U32(static_cast<std::uint32_t>(r.compressed))
          .U32(static_cast<std::uint32_t>(r.uncompressed));
    }
    if (auto s = out_.Write(b.str()); !s) return s;
  }
  // Reached only after the descriptor is written, so a failed entry is never listed in the
  // directory.
  records_.push_back(std::move(r));
  return {};
}

Status ZipWriter::WriteCentralDirectory() {
  const std::uint64_t start = out_.offset();
  for (const Record& r : records_) {
    const bool big_uncompressed = r.uncompressed >= kMax32;
    const bool big_compressed = r.compressed >= kMax32;
    const bool big_offset = r.offset >= kMax32;
    detail::RecordBuilder zip64;
    if (big_uncompressed || big_compressed || big_offset) {
      detail::RecordBuilder fields;
      // The format fixes this order and admits only values whose classic field holds the marker.
      // An entry of 5 GiB deflated to 1 GiB at offset 0 stores just its uncompressed size, 8
      // bytes.
      if (big_uncompressed) fields.U64(r.uncompressed);
      if (big_compressed) fields.U64(r.compressed);
      if (big_offset) fields.U64(r.offset);
      zip64.U16(kExtraZip64).U16(static_cast<std::uint16_t>(fields.size())).Bytes(fields.str());
    }
    const bool zip64_entry = zip64.size() > 0 || r.zip64_in_local;
    std::string extra = zip64.str() + TimestampExtra(r.unix_seconds);
    detail::RecordBuilder b;
    b.U32(kCentralHeaderSignature)
        .U16(r.made_by)
        .U16(zip64_entry ? kVersion45 : kVersion20)
        .U16(r.flags)
        .U16(r.method)
        .U16(r.dos.time)
        .U16(r.dos.date)
        .U32(r.crc)
        .U32(static_cast<std::uint32_t>(std::min(r.compressed, kMax32)))
        .U32(static_cast<std::uint32_t>(std::min(r.uncompressed, kMax32)))
        .U16(static_cast<std::uint16_t>(r.name.size()))
        .U16(static_cast<std::uint16_t>(extra.size()))
        .U16(0)  // comment length
        .U16(0)  // disk number
        .U16(0)  // internal attributes
        .U32(r.external_attributes)
        .U32(static_cast<std::uint32_t>(std::min(r.offset, kMax32)))
        .Bytes(r.name)
        .Bytes(extra);
    if (auto s = out_.Write(b.str()); !s) return s;
  }
  const std::uint64_t end = out_.offset();
  const std::uint64_t size = end - start;
  const std::uint64_t count = records_.size();

  detail::RecordBuilder b;
  // One value over its limit is enough: 65535 entries switch to Zip64, 65534 small ones do not.
  const bool zip64 = count >= kMax16 || size >= kMax32 || start >= kMax32;
  if (zip64) {
    b.U32(kZip64EndSignature)
        .U64(44)  // size of the rest of this record
        .U16((kHostMsDos << 8) | kVersion45)
        .U16(kVersion45)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(size)
        .U64(start);
    // `end` is where the Zip64 end record starts, directly after the directory.
    b.U32(kZip64LocatorSignature).U32(0).U64(end).U32(1);
  }
  b.U32(kEndSignature)
      .U16(0)
      .U16(0)
      .U16(static_cast<std::uint16_t>(zip64 ? kMax16 : count))
      .U16(static_cast<std::uint16_t>(zip64 ? kMax16 : count))
      .U32(static_cast<std::uint32_t>(zip64 ? kMax32 : size))
      .U32(static_cast<std::uint32_t>(zip64 ? kMax32 : start))
      .U16(0);
  return out_.Write(b.str());
}

Status ZipWriter::Close() {
  if (closed_) return {};
  // Set before the work, so a Close that fails is not run again.
  closed_ = true;
  Status s = FinishEntry();
  if (s) s = WriteCentralDirectory();
  if (s) s = out_.Flush();
  return s;
}

}  // namespace support::zip
