// A read-only view of a whole host file, mapped into memory.
#include "support/files/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace support::files {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A child process started by exec must not inherit the descriptor, hence O_CLOEXEC above.
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno and the caller would get the wrong cause.
    int e = errno;
    ::close(fd);
    return std::unexpected(Error::FromErrno("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Errorf("read {}: not a regular file", path));
  }
  // mmap rejects a length of zero, so an empty file becomes a null view that the destructor skips.
  if (st.st_size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives the descriptor, which can be closed on success and failure alike once
  // errno is copied.
  int e = errno;
  ::close(fd);
  if (data == MAP_FAILED) return std::unexpected(Error::FromErrno("mmap " + path, e));
  return MappedFile(data, static_cast<size_t>(st.st_size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the pages and then keep the stale address.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  // Null means an empty file or a moved-from view; neither owns pages.
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace support::files
