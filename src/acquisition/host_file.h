// Host files as byte sinks and sources, with errors that name the path.
#pragma once

#include <memory>
#include <string>

#include "support/base/error.h"
#include "support/base/fd.h"
#include "support/base/io.h"

namespace tarnwick::acquisition {

class HostFile final : public support::Writer, public support::Reader {
 public:
  enum class Access { kWriteOnly, kReadWrite };
  // Create opens `path` for writing, created with `mode` when missing and
  // truncated when present. A symbolic link at `path` is not followed, and
  // only a regular file is truncated (support::paths::CreateFileNoFollow).
  // Fails with the open's system error, naming the path.
  static support::Result<std::unique_ptr<HostFile>> Create(const std::string& path,
                                                           support::FileMode mode,
                                                           Access access = Access::kWriteOnly);
  // OpenRead opens `path` for reading. Fails with the open's system error.
  static support::Result<std::unique_ptr<HostFile>> OpenRead(const std::string& path);
  // Closes the descriptor if Close was not called; errors are then lost.
  ~HostFile() override = default;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Write writes all of `data`, retrying short writes. Each of these fails
  // with its call's system error, naming the path (a full disk is
  // kWriteRefused), and, once closed, as a bad descriptor would.
  support::Status Write(std::string_view data) override;
  // Read returns 0 at the end of the file.
  support::Result<size_t> Read(std::span<char> buffer) override;
  // Sync flushes what was written to stable storage.
  support::Status Sync();
  // Close releases the descriptor, even when it reports a failure.
  support::Status Close();
  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

 private:
  HostFile(support::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  support::Fd fd_;
  std::string path_;
};

// ReadWholeFile returns the content of `path`.
support::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tarnwick::acquisition
