// A read-only view of a whole host file, mapped with CreateFileMappingW.
#include <utility>

#include "support/base/win32.h"
#include "support/files/mapped_file.h"

namespace support::files {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  Result<std::wstring> wide = win32::HostPath("open", path);
  if (!wide) return std::unexpected(std::move(wide.error()));
  // The backup flag lets the open succeed on a directory, so that the check below can report it as
  // not a regular file. Full sharing lets other processes go on reading, writing, renaming or
  // deleting the file.
  HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(win32::Failed("open", path, GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION by{};
  if (!GetFileInformationByHandle(file, &by)) {
    // Read before CloseHandle, which may replace the last error.
    const DWORD code = GetLastError();
    CloseHandle(file);
    return std::unexpected(win32::Failed("stat", path, code));
  }
  // The type test turns away pipes and consoles; the attribute test turns away directories, which
  // also count as disk files.
  if (GetFileType(file) != FILE_TYPE_DISK || (by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(file);
    return std::unexpected(Errorf("read {}: not a regular file", path));
  }
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  const std::uint64_t size = (static_cast<std::uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow;
  // CreateFileMappingW fails on a file of length zero, so this case must return before it.
  if (size == 0) {
    CloseHandle(file);
    return MappedFile(nullptr, 0);
  }
  // Zero for both size halves means the file's current length.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  DWORD code = mapping == nullptr ? GetLastError() : 0;
  void* data = mapping == nullptr ? nullptr : MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (mapping != nullptr && data == nullptr) code = GetLastError();
  // The view keeps the mapping and the file open by itself.
  if (mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
  if (data == nullptr) return std::unexpected(win32::Failed("mmap", path, code));
  return MappedFile(data, static_cast<size_t>(size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Unmapping needs only the address; the size serves bytes() alone.
    if (data_ != nullptr) UnmapViewOfFile(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

}  // namespace support::files
