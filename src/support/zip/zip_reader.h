// A streaming zip reader for forward-only sources (no seeking).
//
// Entries are read in the order their local headers come: the name as
// stored (raw bytes), then the content, inflated (method 8, raw deflate) or
// stored (method 0), checked at its end against its CRC-32 and sizes from
// the local header, or from the data descriptor that follows the data when
// flag bit 3 is set (signature optional; 8-byte sizes when the local header
// carries a Zip64 field or a size passes 32 bits). A stored entry needs its
// sizes in the header. After the last entry come the central directory,
// whose records must name the same entries with the same CRC-32 and sizes,
// the optional Zip64 end record and locator, and the end record; nothing may
// follow it (but its comment).
//
// Nothing is held whole: memory is one input block and zlib's window. An
// entry that inflates past the size its header declares fails at once (a
// zip bomb cannot make the reader do more work than its honest size).
//
// Failures carry a kind: kTruncated when the input ends before the end
// record (the message says after how many bytes), kCorrupt for records,
// data or checks that do not hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/base/error.h"
#include "support/base/io.h"

namespace support::zip {

struct LocalEntry {
  std::string name;  // as stored, not decoded
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t offset = 0;  // of the local header in the input
};

class ZipReader {
 public:
  // `in` must outlive the reader.
  explicit ZipReader(Reader& in);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Next reads past the rest of the open entry (checking it) and returns the
  // next entry's header, or nullopt once the central directory begins; then
  // it reads the central directory and the end records to the end of the
  // input, checking them against the entries read.
  Result<std::optional<LocalEntry>> Next();

  // Read hands out the open entry's content; 0 at its end, once its CRC-32
  // and sizes have been checked. Fails with kCorrupt or kTruncated.
  Result<size_t> Read(std::span<char> buffer);

  // Bytes taken from the input so far.
  std::uint64_t offset() const { return offset_; }

 private:
  struct Inflater;
  struct Record {
    std::string name;
    std::uint32_t crc;
    std::uint64_t compressed;
    std::uint64_t uncompressed;
  };
  Status Need(size_t n);
  std::string_view Take(size_t n);
  Status FinishEntry();
  Status ReadCentralDirectory();
  Result<size_t> ReadContent(std::span<char> buffer);

  Reader& in_;
  std::string buffer_;
  size_t pos_ = 0;
  std::uint64_t offset_ = 0;
  bool input_ended_ = false;
  bool finished_ = false;

  // The open entry.
  std::optional<LocalEntry> entry_;
  bool entry_done_ = true;
  bool sizes_known_ = false;
  bool content_ended_ = false;
  bool zip64_ = false;
  std::uint32_t declared_crc_ = 0;
  std::uint64_t declared_compressed_ = 0;
  std::uint64_t declared_uncompressed_ = 0;
  std::uint64_t compressed_ = 0;
  std::uint64_t uncompressed_ = 0;
  std::uint32_t crc_ = 0;
  std::unique_ptr<Inflater> inflater_;
  std::vector<Record> records_;
};

// EntryReader reads the open entry of a ZipReader as a Reader.
class EntryReader final : public Reader {
 public:
  explicit EntryReader(ZipReader& zip) : zip_(zip) {}
  Result<size_t> Read(std::span<char> buffer) override { return zip_.Read(buffer); }

 private:
  ZipReader& zip_;
};

}  // namespace support::zip
