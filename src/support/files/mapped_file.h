// A read-only view of a whole host file, mapped into memory.
//
// Mapping instead of reading keeps memory use flat for files of any size: no
// buffer as large as the file is ever allocated, and pages are read on demand.
// The mapping is private and read-only, and the descriptor is closed once the
// file is mapped, so a view holds no descriptor.
#pragma once

#include <string>
#include <string_view>

#include "support/base/error.h"

namespace support::files {

class MappedFile {
 public:
  // Opens and maps the regular file `path`. An empty file maps to an empty
  // view. Fails with the system error of the open, stat or mapping (errno and
  // kind kept), or when `path` is not a regular file.
  static Result<MappedFile> Open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's bytes, valid while this view lives.
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace support::files
