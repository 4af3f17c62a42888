// The streaming zip reader: local headers, content, descriptors, directory.
#include "support/zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "support/zip/records.h"

namespace support::zip {
namespace {

using namespace detail;  // the shared signatures and field values

// Walks a zip archive front to back from a source that cannot seek. Need fills buffer_ until
// enough unread bytes lie past pos_, and Take consumes them, which keeps offset_ at the position
// in the input. Next parses a local header and resets the per-entry state; Read hands out what
// ReadContent produces while adding up size and CRC-32; FinishEntry compares these with the
// declared values and appends a record. Once a directory or end signature comes instead of a local
// header, the central directory is checked against those records in the same order.
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr size_t kReadBlockBytes = 64 << 10;

// Builds the value from the highest byte down, so the bytes 50 4b 03 04 give 0x04034b50. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended. The caller makes sure that
// `bytes` bytes exist at `at`.
std::uint64_t Le(std::string_view b, size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

Error Corrupt(std::string message) {
  return Error("zip: " + std::move(message), ErrorKind::kCorrupt);
}

// The Zip64 extra field's values for the classic fields that hold 0xFFFFFFFF,
// in the order uncompressed size, compressed size, local header offset.
struct Zip64Fields {
  bool present = false;
  std::array<std::uint64_t, 3> values{};
};

// Values are packed: a field that is not wanted takes no room in the data. With wanted {true,
// false, true} and 16 bytes of data, the first 8 go to values[0] and the next 8 to values[2].
Result<Zip64Fields> ParseZip64(std::string_view extra, std::array<bool, 3> wanted,
                               std::array<std::uint64_t, 3> classic) {
  Zip64Fields out;
  // Fields the extra data does not supply keep their classic value.
  out.values = classic;
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const auto id = static_cast<std::uint16_t>(Le(extra, pos, 2));
    const auto size = static_cast<size_t>(Le(extra, pos + 2, 2));
    if (pos + 4 + size > extra.size()) return std::unexpected(Corrupt("malformed extra field"));
    if (id == kExtraZip64) {
      out.present = true;
      std::string_view data = extra.substr(pos + 4, size);
      size_t at = 0;
      for (size_t i = 0; i < wanted.size(); ++i) {
        if (!wanted[i]) continue;
        if (at + 8 > data.size()) {
          // A streaming writer's announcement may give fewer fields than asked.
          break;
        }
        out.values[i] = Le(data, at, 8);
        at += 8;
      }
    }
    pos += 4 + size;
  }
  return out;
}

}  // namespace

// Holds the zlib stream for one deflated entry. zlib's internal state points back at the z_stream,
// so the object must stay at one address; the reader keeps it behind a unique_ptr.
struct ZipReader::Inflater {
  Inflater() {
    // Null allocator pointers make zlib use its default ones.
    std::memset(&stream, 0, sizeof stream);
    // Negative window bits select raw deflate, without the zlib header and checksum, as zip stores
    // it.
    ok = inflateInit2(&stream, -MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok) inflateEnd(&stream);
  }
  z_stream stream;
  bool ok = false;
};

ZipReader::ZipReader(Reader& in) : in_(in) {
  buffer_.reserve(2 * kReadBlockBytes);
}

ZipReader::~ZipReader() = default;

// On success at least n unread bytes start at pos_. The call may shift or reallocate buffer_, so a
// view from an earlier Take must be copied before the next Need.
Status ZipReader::Need(size_t n) {
  while (buffer_.size() - pos_ < n) {
    if (input_ended_) {
      return std::unexpected(
          Errorf("zip: the data ends early, after {} bytes", offset_ + buffer_.size() - pos_)
              .WithKind(ErrorKind::kTruncated));
    }
    // Dropping the consumed bytes first keeps the buffer from growing with the length of the
    // archive.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t have = buffer_.size();
    // Reads a whole block even for a small request: with n = 30 and 10 bytes at hand, room is
    // 65536, not 20. Only a request that lacks more than a block makes it larger.
    const size_t room = std::max(n - have, kReadBlockBytes);
    buffer_.resize(have + room);
    auto got = in_.Read(std::span(buffer_.data() + have, room));
    buffer_.resize(have + (got ? *got : 0));
    if (!got) return std::unexpected(got.error());
    // An empty read marks the end for good. The loop then goes round once more and reports the
    // truncation, without asking the source again.
    if (*got == 0) input_ended_ = true;
  }
  return {};
}

// Call Need(n) first: substr would shorten the view at the end of the buffer, while pos_ and
// offset_ still advance by the full n.
std::string_view ZipReader::Take(size_t n) {
  std::string_view out = std::string_view(buffer_).substr(pos_, n);
  pos_ += n;
  offset_ += n;
  return out;
}

Result<std::optional<LocalEntry>> ZipReader::Next() {
  if (finished_) return std::nullopt;
  std::array<char, 16 << 10> scratch;
  // Skipped content is still read and inflated, because the next header's position and the entry's
  // checks both depend on reaching its end.
  while (!entry_done_) {
    auto n = Read(scratch);
    if (!n) return std::unexpected(n.error());
  }
  entry_.reset();
  if (auto s = Need(4); !s) return std::unexpected(s.error());
  const auto signature = static_cast<std::uint32_t>(Le(buffer_, pos_, 4));
  if (signature != kLocalHeaderSignature) {
    // An archive without entries starts directly with one of the end signatures.
    if (signature == kCentralHeaderSignature || signature == kZip64EndSignature ||
        signature == kEndSignature) {
      if (auto s = ReadCentralDirectory(); !s) return std::unexpected(s.error());
      finished_ = true;
      return std::nullopt;
    }
    return std::unexpected(Corrupt(fmt::format("no zip record at byte {}", offset_)));
  }

  constexpr size_t kLocalHeaderBytes = 30;
  if (auto s = Need(kLocalHeaderBytes); !s) return std::unexpected(s.error());
  LocalEntry entry;
  entry.offset = offset_;
  // Copied, since the Need for the name and extra field below may move the buffer under a view.
  const std::string header(Take(kLocalHeaderBytes));
  entry.flags = static_cast<std::uint16_t>(Le(header, 6, 2));
  entry.method = static_cast<std::uint16_t>(Le(header, 8, 2));
  const auto crc = static_cast<std::uint32_t>(Le(header, 14, 4));
  const std::uint64_t compressed = Le(header, 18, 4);
  const std::uint64_t uncompressed = Le(header, 22, 4);
  const auto name_bytes = static_cast<size_t>(Le(header, 26, 2));
  const auto extra_bytes = static_cast<size_t>(Le(header, 28, 2));
  if (auto s = Need(name_bytes + extra_bytes); !s) return std::unexpected(s.error());
  entry.name = std::string(Take(name_bytes));
  // A size of 0xFFFFFFFF means that the real one is in the Zip64 field. A local header has no
  // offset field, so the third value is never wanted.
  auto zip64 = ParseZip64(Take(extra_bytes), {uncompressed == kMax32, compressed == kMax32, false},
                          {uncompressed, compressed, 0});
  if (!zip64) return std::unexpected(zip64.error());

  if (entry.flags & kFlagEncrypted) {
    return std::unexpected(Corrupt("encrypted entries are not supported"));
  }
  if (entry.method != kMethodStore && entry.method != kMethodDeflate) {
    return std::unexpected(Corrupt(fmt::format("unsupported compression method {}", entry.method)));
  }
  sizes_known_ = (entry.flags & kFlagDataDescriptor) == 0;
  // Stored data has no end marker of its own, so without a size there is no telling where it
  // stops; deflate data marks its last block.
  if (entry.method == kMethodStore && !sizes_known_) {
    return std::unexpected(Corrupt("stored entry without sizes"));
  }
  zip64_ = zip64->present;
  declared_crc_ = crc;
  // For an entry with a data descriptor these are provisional; FinishEntry replaces them.
  declared_uncompressed_ = zip64->values[0];
  declared_compressed_ = zip64->values[1];
  compressed_ = 0;
  uncompressed_ = 0;
  crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  inflater_.reset();
  content_ended_ = false;
  if (entry.method == kMethodDeflate) {
    inflater_ = std::make_unique<Inflater>();
    if (!inflater_->ok) return Fail("zip: inflate setup failed");
  }
  entry_ = entry;
  entry_done_ = false;
  return entry;
}

Result<size_t> ZipReader::Read(std::span<char> buffer) {
  if (entry_done_) return 0;
  while (true) {
    auto n = ReadContent(buffer);
    if (!n) {
      entry_done_ = true;
      return std::unexpected(n.error());
    }
    if (*n > 0) {
      // Counted only here, after ReadContent returns, so its check against the declared size must
      // add the piece it has just produced to uncompressed_.
      uncompressed_ += *n;
      crc_ = static_cast<std::uint32_t>(
          crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer.data()), *n));
      return n;
    }
    // 0: the content has ended.
    entry_done_ = true;
    if (auto s = FinishEntry(); !s) return std::unexpected(s.error());
    return 0;
  }
}

// The next piece of content, 0 at its end; does not count it.
Result<size_t> ZipReader::ReadContent(std::span<char> buffer) {
  if (buffer.empty()) return Fail("zip: empty read buffer");
  if (content_ended_) return 0;
  // No inflater means a stored entry, whose bytes are copied as they are.
  if (!inflater_) {
    const std::uint64_t left = declared_compressed_ - compressed_;
    if (left == 0) return 0;
    if (auto s = Need(1); !s) return std::unexpected(s.error());
    // Limited by the entry, the caller's buffer and the bytes at hand: with 100000 left, a buffer
    // of 16384 and 5000 buffered, n is 5000. This keeps compressed_ from passing the declared
    // size, so the subtraction above cannot wrap.
    const size_t n =
        static_cast<size_t>(std::min<std::uint64_t>({left, buffer.size(), buffer_.size() - pos_}));
    std::copy_n(Take(n).data(), n, buffer.data());
    compressed_ += n;
    return n;
  }
  z_stream& z = inflater_->stream;
  for (;;) {
    if (sizes_known_ && compressed_ == declared_compressed_) {
      // The declared compressed bytes are used up and the stream goes on.
      return std::unexpected(
          Corrupt(fmt::format("{}: compressed data longer than declared", entry_->name)));
    }
    if (buffer_.size() == pos_) {
      if (auto s = Need(1); !s) return std::unexpected(s.error());
    }
    size_t avail = buffer_.size() - pos_;
    if (sizes_known_) {
      // Keeps inflate from being offered bytes of the next record. With unknown sizes it may be
      // offered them, but it stops at the end of its stream and leaves the rest unused.
      avail =
          static_cast<size_t>(std::min<std::uint64_t>(avail, declared_compressed_ - compressed_));
    }
    // zlib counts in 32-bit uInt, so both lengths are capped at 1 GiB before the casts.
    avail = std::min<size_t>(avail, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(buffer_.data() + pos_);
    z.avail_in = static_cast<uInt>(avail);
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size(), 1u << 30));
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t used = avail - z.avail_in;
    const size_t produced =
        static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - buffer.data());
    // Only what inflate used is consumed; the rest stays in buffer_ for the next call or for the
    // descriptor.
    Take(used);
    compressed_ += used;
    // Z_BUF_ERROR only says that no progress was possible, which the check on `used` below judges.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(Corrupt(fmt::format("{}: invalid deflate data", entry_->name)));
    }
    if (sizes_known_ && uncompressed_ + produced > declared_uncompressed_) {
      return std::unexpected(Corrupt(fmt::format("{}: content longer than its declared {} bytes",
                                                 entry_->name, declared_uncompressed_)));
    }
    // The last bytes often come together with Z_STREAM_END. They are returned now, and the flag
    // makes the next call return 0. If input was used but nothing came out, as after a bare block
    // header, the loop goes on.
    if (rc == Z_STREAM_END) content_ended_ = true;
    if (produced > 0 || content_ended_) return produced;
    // Room for output and input at hand, yet no progress: zlib cannot go on.
    if (used == 0) {
      return std::unexpected(Corrupt(fmt::format("{}: invalid deflate data", entry_->name)));
    }
  }
}

Status ZipReader::FinishEntry() {
  const std::string& name = entry_->name;
  if (!sizes_known_) {
    // 12 bytes is the shortest descriptor: CRC-32 and two 4-byte sizes, without a signature.
    if (auto s = Need(12); !s) return s;
    // The signature is optional, and a CRC-32 may happen to equal it. If crc_ has that very value,
    // the first four bytes count as a signature only when the CRC-32 follows them; for any other
    // crc_ they cannot be the matching CRC-32, so they are skipped.
    if (static_cast<std::uint32_t>(Le(buffer_, pos_, 4)) == kDataDescriptorSignature &&
        static_cast<std::uint32_t>(Le(buffer_, pos_ + 4, 4)) == crc_) {
      Take(4);
    } else if (static_cast<std::uint32_t>(Le(buffer_, pos_, 4)) == kDataDescriptorSignature &&
               crc_ != kDataDescriptorSignature) {
      Take(4);
    }
    // Wide descriptors hold the sizes at 4 and 12, narrow ones at 4 and 8, after the CRC-32 at 0.
    const bool wide = zip64_ || compressed_ >= kMax32 || uncompressed_ >= kMax32;
    const size_t bytes = wide ? 20 : 12;
    if (auto s = Need(bytes); !s) return s;
    const std::string descriptor(Take(bytes));
    declared_crc_ = static_cast<std::uint32_t>(Le(descriptor, 0, 4));
    declared_compressed_ = Le(descriptor, 4, wide ? 8 : 4);
    declared_uncompressed_ = Le(descriptor, wide ? 12 : 8, wide ? 8 : 4);
  }
  if (compressed_ != declared_compressed_ || uncompressed_ != declared_uncompressed_) {
    return std::unexpected(
        Corrupt(fmt::format("{}: sizes differ from the declared ones ({} bytes, declared {})", name,
                            uncompressed_, declared_uncompressed_)));
  }
  if (crc_ != declared_crc_) {
    return std::unexpected(Corrupt(fmt::format("{}: CRC-32 mismatch", name)));
  }
  records_.push_back({name, crc_, compressed_, uncompressed_});
  return {};
}

// Consumes records until the end record, in whatever order the signatures announce them. `index`
// is both the number of directory records seen and the position in records_ that the next one must
// match.
Status ZipReader::ReadCentralDirectory() {
  size_t index = 0;
  std::optional<std::uint64_t> total;
  for (;;) {
    if (auto s = Need(4); !s) return s;
    const auto signature = static_cast<std::uint32_t>(Le(buffer_, pos_, 4));
    if (signature == kCentralHeaderSignature) {
      if (auto s = Need(46); !s) return s;
      const std::string header(Take(46));
      const auto name_bytes = static_cast<size_t>(Le(header, 28, 2));
      const auto extra_bytes = static_cast<size_t>(Le(header, 30, 2));
      const auto comment_bytes = static_cast<size_t>(Le(header, 32, 2));
      if (auto s = Need(name_bytes + extra_bytes + comment_bytes); !s) return s;
      const std::string name(Take(name_bytes));
      const std::uint64_t compressed = Le(header, 20, 4);
      const std::uint64_t uncompressed = Le(header, 24, 4);
      auto zip64 =
          ParseZip64(Take(extra_bytes),
                     {uncompressed == kMax32, compressed == kMax32, Le(header, 42, 4) == kMax32},
                     {uncompressed, compressed, 0});
      Take(comment_bytes);
      if (!zip64) return std::unexpected(zip64.error());
      // The index test comes first, so a directory with more records than entries read fails
      // before records_ is accessed out of range.
      if (index >= records_.size() || records_[index].name != name ||
          records_[index].crc != static_cast<std::uint32_t>(Le(header, 16, 4)) ||
          records_[index].compressed != zip64->values[1] ||
          records_[index].uncompressed != zip64->values[0]) {
        return std::unexpected(Corrupt(
            fmt::format("central directory record {} does not match the entries read", index + 1)));
      }
      ++index;
    } else if (signature == kZip64EndSignature) {
      if (auto s = Need(56); !s) return s;
      const std::uint64_t size = Le(buffer_, pos_ + 4, 8);
      total = Le(buffer_, pos_ + 32, 8);
      // The size excludes the 12 bytes of signature and size field, so the fixed part of 56 bytes
      // gives 44. The upper limit of 1 MiB is checked before Need, so a huge value cannot make the
      // buffer grow to it.
      if (size < 44 || size > (1u << 20))
        return std::unexpected(Corrupt("malformed Zip64 end record"));
      if (auto s = Need(static_cast<size_t>(12 + size)); !s) return s;
      Take(static_cast<size_t>(12 + size));
    } else if (signature == kZip64LocatorSignature) {
      if (auto s = Need(20); !s) return s;
      Take(20);
    } else if (signature == kEndSignature) {
      if (auto s = Need(22); !s) return s;
      const std::string end(Take(22));
      const std::uint64_t count = Le(end, 10, 2);
      // 0xFFFF defers to the Zip64 count if there was one. Without a Zip64 record it is taken
      // literally, as 65535 entries.
      if (count != 0xffff || !total) total = count;
      const auto comment_bytes = static_cast<size_t>(Le(end, 20, 2));
      if (auto s = Need(comment_bytes); !s) return s;
      Take(comment_bytes);
      break;
    } else {
      return std::unexpected(Corrupt(fmt::format("no zip record at byte {}", offset_)));
    }
  }
  // The loop is left only through the end record, which sets `total` if nothing did before, so it
  // holds a value here.
  if (index != records_.size() || *total != records_.size()) {
    return std::unexpected(Corrupt("the central directory does not list every entry"));
  }
  // The end record ends the archive.
  if (buffer_.size() > pos_) return std::unexpected(Corrupt("data after the end record"));
  // Here Need has to fail: success means that another byte came. input_ended_ then tells a proper
  // end from a read error.
  if (auto s = Need(1); s)
    return std::unexpected(Corrupt("data after the end record"));
  else if (!input_ended_)
    return s;  // the source failed, it did not end
  return {};
}

}  // namespace support::zip
