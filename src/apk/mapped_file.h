// A read-only view of a whole host file, mapped into memory.
//
// Mapping instead of reading keeps memory use flat for APKs of any size: no
// buffer as large as the file is ever allocated, and pages are read on demand.
#pragma once

#include <string>
#include <string_view>

#include "support/base/error.h"

namespace tarnwick::apk {

class MappedFile {
 public:
  // Opens and maps `path`. An empty file maps to an empty view. Fails with
  // the system's error text ("open <path>: ...").
  static support::Result<MappedFile> Open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tarnwick::apk
