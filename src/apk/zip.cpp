// Reading the zip structure of an APK.
#include "apk/zip.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "apk/bytes.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;
using support::Status;

namespace {

constexpr uint32_t kEocdSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEocdMinBytes = 22;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kCentralHeaderBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr size_t kInflateChunkBytes = 256 * 1024;

// The end record is found by searching backwards for its signature at each
// comment length, accepting a candidate only when its comment length field
// makes the record end exactly at the end of the file.
std::optional<size_t> FindEocd(std::string_view apk) {
  if (apk.size() < kEocdMinBytes) return std::nullopt;
  size_t max_comment = std::min<size_t>(apk.size() - kEocdMinBytes, 0xffff);
  size_t empty_comment_pos = apk.size() - kEocdMinBytes;
  for (size_t comment = 0; comment <= max_comment; ++comment) {
    size_t pos = empty_comment_pos - comment;
    if (LoadU32(apk, pos) == kEocdSignature && LoadU16(apk, pos + 20) == comment) return pos;
  }
  return std::nullopt;
}

// Entries whose data ranges overlap make a "zip bomb": a few bytes of
// compressed data inflated once per record, so work and memory would grow
// with the record count times the file size. No zip writer produces them,
// so they are rejected.
Status CheckNoOverlap(std::string_view apk, const std::vector<ZipEntry>& entries) {
  struct Span {
    uint64_t begin;
    uint64_t end;
    std::string_view name;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (const ZipEntry& e : entries) {
    uint64_t begin = e.local_header_offset;
    uint64_t end = begin + kLocalHeaderBytes;
    if (end <= apk.size()) end += LoadU16(apk, begin + 26) + LoadU16(apk, begin + 28);
    end += e.method != 0 ? e.compressed_size : e.uncompressed_size;
    spans.push_back({begin, end, e.name});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      return std::unexpected(
          Errorf("ZIP entries {} and {} overlap", spans[i - 1].name, spans[i].name));
    }
  }
  return {};
}

// The stored bytes of `entry` (compressed or not): its local file header
// must agree with the central directory, and header and data must end
// before the central directory at `cd_start`. Fails with the first
// disagreement.
Result<std::string_view> LocalEntryData(std::string_view apk, uint64_t cd_start,
                                        const ZipEntry& entry) {
  const uint64_t header_start = entry.local_header_offset;
  if (header_start + kLocalHeaderBytes > cd_start) {
    return std::unexpected(
        Errorf("local file header of {} extends beyond start of Central Directory. LFH end: {}, CD "
               "start: {}",
               entry.name, header_start + kLocalHeaderBytes, cd_start));
  }
  std::string_view h = apk.substr(header_start, kLocalHeaderBytes);
  if (LoadU32(h, 0) != kLocalSignature) {
    return std::unexpected(Errorf("not a local file header record for entry {}. Signature: 0x{:x}",
                                  entry.name, LoadU32(h, 0)));
  }
  bool descriptor = (LoadU16(h, 6) & kFlagDataDescriptor) != 0;
  bool cd_descriptor = (entry.flags & kFlagDataDescriptor) != 0;
  if (descriptor != cd_descriptor) {
    return std::unexpected(Errorf(
        "data descriptor presence mismatch between local file header and central directory for "
        "entry {}. LFH: {}, CD: {}",
        entry.name, descriptor, cd_descriptor));
  }
  if (!descriptor) {
    if (LoadU32(h, 14) != entry.crc32) {
      return std::unexpected(
          Errorf("CRC-32 mismatch between local file header and central directory for entry {}",
                 entry.name));
    }
    if (LoadU32(h, 18) != entry.compressed_size) {
      return std::unexpected(Errorf(
          "compressed size mismatch between local file header and central directory for entry {}",
          entry.name));
    }
    if (LoadU32(h, 22) != entry.uncompressed_size) {
      return std::unexpected(Errorf(
          "uncompressed size mismatch between local file header and central directory for entry {}",
          entry.name));
    }
  }
  size_t name_len = LoadU16(h, 26);
  size_t extra_len = LoadU16(h, 28);
  if (name_len > entry.name.size() || header_start + kLocalHeaderBytes + name_len > cd_start ||
      apk.substr(header_start + kLocalHeaderBytes, name_len) != entry.name) {
    return std::unexpected(Errorf(
        "name mismatch between local file header and central directory for entry {}", entry.name));
  }
  const bool compressed = entry.method != 0;
  const uint64_t data_start = header_start + kLocalHeaderBytes + name_len + extra_len;
  const uint64_t data_size = compressed ? entry.compressed_size : entry.uncompressed_size;
  if (data_start + data_size > cd_start) {
    return std::unexpected(
        Errorf("local file header data of {} overlaps with Central Directory", entry.name));
  }
  return apk.substr(data_start, data_size);
}

// Inflates the raw deflate stream `data` of `entry` into `sink`, in chunks.
// Fails when the stream is malformed or does not inflate to exactly the
// entry's uncompressed size.
Status Inflate(std::string_view data, const ZipEntry& entry,
               const std::function<void(std::string_view)>& sink) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail("inflate initialisation failed");
  auto buffer = std::make_unique<char[]>(kInflateChunkBytes);
  char* out = buffer.get();
  uint64_t produced = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  Status status;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = kInflateChunkBytes;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t n = kInflateChunkBytes - z.avail_out;
    produced += n;
    // Output beyond the stated size is an error at once, so a deflate bomb
    // cannot make the loop run longer than the stated size allows.
    if (produced > entry.uncompressed_size) break;
    if (n > 0) sink(std::string_view(out, n));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && n == 0) break;  // input exhausted before the end of the stream
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = std::unexpected(Errorf("data of entry {} malformed", entry.name));
      break;
    }
  }
  inflateEnd(&z);
  if (!status) return status;
  if (produced != entry.uncompressed_size) {
    return std::unexpected(Errorf(
        "unexpected size of uncompressed data of {}. Expected: {} bytes, actual: {}{} bytes",
        entry.name, entry.uncompressed_size, produced > entry.uncompressed_size ? "more than " : "",
        produced > entry.uncompressed_size ? entry.uncompressed_size : produced));
  }
  return {};
}

}  // namespace

Result<ZipSections> FindZipSections(std::string_view apk) {
  std::optional<size_t> eocd = FindEocd(apk);
  if (!eocd) return Fail("not a ZIP archive");
  if (*eocd >= kZip64LocatorBytes &&
      LoadU32(apk, *eocd - kZip64LocatorBytes) == kZip64LocatorSignature) {
    return Fail("ZIP64 APK not supported");
  }
  ZipSections s;
  s.eocd_offset = *eocd;
  s.eocd = apk.substr(*eocd);
  s.cd_record_count = LoadU16(apk, *eocd + 10);
  s.cd_size = LoadU32(apk, *eocd + 12);
  s.cd_offset = LoadU32(apk, *eocd + 16);
  if (s.cd_offset > s.eocd_offset) {
    return std::unexpected(
        Errorf("ZIP Central Directory start offset out of range: {}. ZIP End of Central "
               "Directory offset: {}",
               s.cd_offset, s.eocd_offset));
  }
  if (s.cd_offset + s.cd_size > s.eocd_offset) {
    return std::unexpected(
        Errorf("ZIP Central Directory overlaps with End of Central Directory. CD end: {}, EoCD "
               "start: {}",
               s.cd_offset + s.cd_size, s.eocd_offset));
  }
  return s;
}

Result<ZipArchive> ZipArchive::Open(std::string_view apk) {
  auto sections = FindZipSections(apk);
  if (!sections) return std::unexpected(sections.error());
  ZipArchive zip;
  zip.apk_ = apk;
  zip.sections_ = *sections;
  std::string_view cd = apk.substr(sections->cd_offset, sections->cd_size);
  // Each record takes at least 46 bytes, which bounds the reservation by the input.
  zip.entries_.reserve(
      std::min<size_t>(sections->cd_record_count, cd.size() / kCentralHeaderBytes));
  size_t pos = 0;
  for (uint32_t i = 0; i < sections->cd_record_count; ++i) {
    auto malformed = [&](std::string why) {
      return std::unexpected(
          Errorf("malformed ZIP Central Directory record #{} at file offset {}: {}", i + 1,
                 sections->cd_offset + pos, why));
    };
    if (cd.size() - pos < kCentralHeaderBytes) {
      return malformed(fmt::format("input too short. Need at least: {} bytes, available: {} bytes",
                                   kCentralHeaderBytes, cd.size() - pos));
    }
    if (LoadU32(cd, pos) != kCentralSignature) {
      return malformed(
          fmt::format("not a Central Directory record. Signature: 0x{:x}", LoadU32(cd, pos)));
    }
    ZipEntry e;
    e.flags = LoadU16(cd, pos + 8);
    e.method = LoadU16(cd, pos + 10);
    e.crc32 = LoadU32(cd, pos + 16);
    e.compressed_size = LoadU32(cd, pos + 20);
    e.uncompressed_size = LoadU32(cd, pos + 24);
    size_t name_len = LoadU16(cd, pos + 28);
    size_t extra_len = LoadU16(cd, pos + 30);
    size_t comment_len = LoadU16(cd, pos + 32);
    e.local_header_offset = LoadU32(cd, pos + 42);
    size_t record = kCentralHeaderBytes + name_len + extra_len + comment_len;
    if (record > cd.size() - pos) {
      return malformed(fmt::format("input too short. Need: {} bytes, available: {} bytes", record,
                                   cd.size() - pos));
    }
    e.name = cd.substr(pos + kCentralHeaderBytes, name_len);
    pos += record;
    if (e.name.ends_with('/')) continue;
    zip.entries_.push_back(e);
  }
  // Data after the last record is ignored, as the platform ignores it.
  if (auto st = CheckNoOverlap(apk, zip.entries_); !st) return std::unexpected(st.error());
  return zip;
}

const ZipEntry* ZipArchive::Find(std::string_view name) const {
  for (const ZipEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Status ZipArchive::Stream(const ZipEntry& entry,
                          const std::function<void(std::string_view)>& sink) const {
  auto data = LocalEntryData(apk_, sections_.cd_offset, entry);
  if (!data) return std::unexpected(data.error());
  if (entry.method != 0) return Inflate(*data, entry, sink);
  for (size_t at = 0; at < data->size(); at += kInflateChunkBytes)
    sink(data->substr(at, kInflateChunkBytes));
  return {};
}

Result<std::string> ZipArchive::Read(const ZipEntry& entry) const {
  if (entry.uncompressed_size > apk_.size()) {
    return std::unexpected(
        Errorf("entry {} too large: {} bytes", entry.name, entry.uncompressed_size));
  }
  std::string out;
  out.reserve(entry.uncompressed_size);
  auto st = Stream(entry, [&](std::string_view piece) { out.append(piece); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace tarnwick::apk
