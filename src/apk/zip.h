// Reading the zip structure of an APK: end record, central directory and
// local file headers, and the uncompressed bytes of an entry.
//
// Layout (all integers little-endian):
//   [local header + data]... [APK Signing Block]? [central directory] [end record]
// The end record (0x06054b50, 22 bytes plus a comment of up to 65535 bytes)
// gives the central directory's offset, size and record count. A Zip64
// locator (0x07064b50) right before it marks a Zip64 archive, which the
// Android platform does not install and is rejected here likewise. Every
// offset and size read from the file is checked against the file before use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/error.h"

namespace tarnwick::apk {

// Where the three trailing sections of a zip file lie.
struct ZipSections {
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  uint32_t cd_record_count = 0;  // total records, as the end record states
  uint64_t eocd_offset = 0;
  std::string_view eocd;  // the end record with its comment
};

// One central directory record.
struct ZipEntry {
  std::string_view name;
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
};

class ZipArchive {
 public:
  // Finds the end record and reads the central directory of `apk`, which must
  // outlive the archive. Directory entries (names ending in "/") are left out,
  // as the platform's verifier leaves them out.
  static support::Result<ZipArchive> Open(std::string_view apk);

  std::string_view data() const { return apk_; }
  const ZipSections& sections() const { return sections_; }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The first entry named `name`, or nullptr.
  const ZipEntry* Find(std::string_view name) const;

  // Hands the uncompressed bytes of `entry` to `sink` piece by piece. Fails on
  // a local header that disagrees with the central directory, data reaching
  // into the central directory, malformed deflate data or a size mismatch.
  support::Status Stream(const ZipEntry& entry,
                         const std::function<void(std::string_view)>& sink) const;
  // The whole uncompressed entry; refuses entries whose stated size exceeds
  // the file, so no allocation is larger than the input.
  support::Result<std::string> Read(const ZipEntry& entry) const;

 private:
  std::string_view apk_;
  ZipSections sections_;
  std::vector<ZipEntry> entries_;
};

// Locates the end record and checks the directory bounds, without parsing the
// records. Fails when there is no end record: the input is no ZIP archive.
support::Result<ZipSections> FindZipSections(std::string_view apk);

}  // namespace tarnwick::apk
