// File descriptors: the one owner type, and reading and writing through a
// descriptor with interrupted calls retried.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/base/error.h"
#include "support/base/io.h"

namespace support {

// Permission bits of a file, as st_mode's lower twelve bits.
using FileMode = unsigned int;

// Fd owns one file descriptor (or none, -1) and closes it once. The
// destructor closes without looking at the outcome; close() is the checked
// close for descriptors whose written data matters.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; this Fd then owns none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor; this Fd then owns none, even when the close
  // reports "close <name>: <reason>" ("close: <reason>" without a name).
  Status close(std::string_view name = {});

 private:
  int fd_;
};

// WriteAll writes all of `data` to `fd`, retrying short writes and
// interrupted calls. Fails with the write's system error, naming `name`.
Status WriteAll(int fd, std::string_view data, std::string_view name);

// WriteSome writes what `fd` takes of `data` in one call (retried when
// interrupted) and returns how many bytes that was. "write <name>: <reason>".
Result<size_t> WriteSome(int fd, std::string_view data, std::string_view name);

// WriteAllAt writes all of `data` at `offset` of `fd` without moving its
// file position. "write <name>: <reason>".
Status WriteAllAt(int fd, std::string_view data, std::uint64_t offset, std::string_view name);

// ReadSome reads up to buffer.size() bytes in one call, retried when
// interrupted; 0 means the end of the data. "read <name>: <reason>" (the
// errno stays reachable, and a non-blocking one with nothing yet is ErrorKind::kWouldBlock).
Result<size_t> ReadSome(int fd, std::span<char> buffer, std::string_view name);

// ReadAll reads `fd` to its end. "read <name>: <reason>".
Result<std::string> ReadAll(int fd, std::string_view name);

// StartWriteback asks the kernel to begin writing the `length` bytes at
// `offset` of `fd` to storage, without waiting for it, so that a later
// SyncFd finds little left to do. Only a hint: file systems without it ignore it.
void StartWriteback(int fd, std::uint64_t offset, std::uint64_t length);

// Writeback starts a file's written bytes on their way to storage
// (StartWriteback) each time `step` more have been written, so that the sync
// at the end of a long write finds little left.
class Writeback {
 public:
  Writeback(int fd, std::uint64_t start, std::uint64_t step)
      : fd_(fd), started_(start), step_(step) {}
  // `end`: the offset the file has been written up to.
  void Wrote(std::uint64_t end) {
    if (end - started_ < step_) return;
    StartWriteback(fd_, started_, end - started_);
    started_ = end;
  }

 private:
  int fd_;
  std::uint64_t started_;  // bytes whose writeback was started
  std::uint64_t step_;
};

// SyncFd flushes what was written to `fd` to stable storage. "sync <name>: <reason>".
Status SyncFd(int fd, std::string_view name);

// FdReader reads a descriptor it does not own; errors name `name`.
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(std::span<char> buffer) override { return ReadSome(fd_, buffer, name_); }

 private:
  int fd_;
  std::string name_;
};

// FdWriter writes whole to a descriptor it does not own; errors name `name`.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override { return WriteAll(fd_, data, name_); }

 private:
  int fd_;
  std::string name_;
};

}  // namespace support
