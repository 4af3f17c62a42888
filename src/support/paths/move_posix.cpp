// Moving a file into place: one rename, or a copy that is flushed, checked
// whole and renamed before the original goes.
#include "support/paths/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "support/base/fd.h"
#include "support/base/stage_writer.h"

namespace support::paths {

namespace {

// Read and written in blocks small enough to stay in a core's cache, with
// enough of them queued (4 MiB) to ride out the disk's pauses.
constexpr size_t kCopyChunkBytes = 256 << 10;
constexpr size_t kQueuedChunks = 16;
// One kernel call moves at most this much, so that each returns soon and the
// written bytes start on their way to the disk as the copy goes.
constexpr size_t kKernelChunkBytes = 8 << 20;
constexpr std::uint64_t kWritebackBytes = 8 << 20;

std::atomic<CopyWay> first_way{CopyWay::kCopyFileRange};

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error Errno(std::string_view operation, const std::string& path) {
  return Error::FromErrno(std::string(operation) + " " + path, errno);
}

// Where a copy stands: the bytes moved so far (both descriptors' positions
// are that far on), and whether the end of the source was reached.
struct Progress {
  std::uint64_t copied = 0;
  bool at_end = false;
};

// CopyInKernel moves bytes from `in` to `out` with copy_file_range (at both
// file positions) until the source ends. It never fails: when the kernel
// refuses (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, ...) or fails (a full disk), it
// stops where it got to, and the copy through memory goes on from there and
// reports a real failure, naming the side that failed. An end (an answer of
// 0) before the size seen at the start, or before any byte, is not believed
// either (some file systems give it for files they cannot copy this way).
void CopyInKernel(int in, int out, std::uint64_t size, Progress& progress) {
  Writeback writeback(out, progress.copied, kWritebackBytes);
  while (!progress.at_end) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunkBytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      progress.at_end = progress.copied > 0 && progress.copied >= size;
      break;
    }
    progress.copied += static_cast<std::uint64_t>(n);
    writeback.Wrote(progress.copied);
  }
}

// FileSink writes whole to a descriptor and starts the written bytes on
// their way to the disk as it goes, so the sync after the copy has little
// left to wait for.
class FileSink final : public Writer {
 public:
  FileSink(int fd, std::string name, std::uint64_t offset)
      : fd_(fd),
        name_(std::move(name)),
        written_(offset),
        writeback_(fd, offset, kWritebackBytes) {}
  Status Write(std::string_view data) override {
    if (Status s = WriteAll(fd_, data, name_); !s) return s;
    written_ += data.size();
    writeback_.Wrote(written_);
    return {};
  }

 private:
  int fd_;
  std::string name_;
  std::uint64_t written_;
  Writeback writeback_;
};

// CopyThroughMemory copies the rest of `in` to `out` from both positions:
// this thread reads while a stage thread writes what was read before.
// Fails with the system error of the read of `from` or the write of `temp`.
Status CopyThroughMemory(int in, const std::string& from, int out, const std::string& temp,
                         Progress& progress) {
  FileSink file(out, temp, progress.copied);
  StageWriter stage(file, "move-write", kCopyChunkBytes, kQueuedChunks);
  std::string buffer(kCopyChunkBytes, '\0');
  std::uint64_t read = 0;
  for (;;) {
    Result<size_t> n = ReadSome(in, buffer, from);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (Status s = stage.Write(std::string_view(buffer.data(), *n)); !s) return s;
    read += *n;
  }
  if (Status s = stage.Flush(); !s) return s;
  progress.copied += read;
  progress.at_end = true;
  return {};
}

// CopyInto copies everything of `in` to `out` (in the kernel, then through
// memory from where the kernel stopped), checks that the copy is whole and
// flushes `out`.
Status CopyInto(int in, const std::string& from, int out, const std::string& temp,
                std::uint64_t size) {
  Progress progress;
  if (first_way.load() == CopyWay::kCopyFileRange) CopyInKernel(in, out, size, progress);
  if (!progress.at_end) {
    if (Status s = CopyThroughMemory(in, from, out, temp, progress); !s) return s;
  }

  // Read to its end, the source must now be exactly what was copied: a file
  // cut or grown under the copy is not moved, and stays where it is.
  struct stat now {};
  if (::fstat(in, &now) != 0) return std::unexpected(Errno("stat", from));
  if (static_cast<std::uint64_t>(now.st_size) != progress.copied) {
    return std::unexpected(Errorf("copy {}: changed while it was copied ({} bytes copied, {} now)",
                                  from, progress.copied, now.st_size));
  }
  struct stat copy {};
  if (::fstat(out, &copy) != 0) return std::unexpected(Errno("stat", temp));
  if (static_cast<std::uint64_t>(copy.st_size) != progress.copied) {
    return std::unexpected(
        Errorf("copy {}: holds {} bytes of the {} copied", temp, copy.st_size, progress.copied));
  }
  return SyncFd(out, temp);
}

}  // namespace

void SetFirstCopyWayForTesting(CopyWay way) {
  first_way.store(way);
}

Status MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno == EXDEV) return MoveFileByCopy(from, to);
  return std::unexpected(Error::FromErrno("rename " + from + " " + to, errno));
}

Status MoveFileByCopy(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(Errno("open", from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(Errno("stat", from));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::FromErrno("open " + from, EINVAL));

  // A fresh name beside the target: O_EXCL with O_NOFOLLOW never reuses or
  // follows anything already there.
  std::string temp;
  Fd out;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = to + ".partial-" + std::to_string(random());
    out = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 07777));
    if (!out && errno != EEXIST) return std::unexpected(Errno("open", temp));
  }
  if (!out) return std::unexpected(Errno("open", temp));

  Status copied = CopyInto(in.get(), from, out.get(), temp, static_cast<std::uint64_t>(st.st_size));
  if (copied && ::fchmod(out.get(), st.st_mode & 07777) != 0)
    copied = std::unexpected(Errno("chmod", temp));
  if (copied) copied = out.close(temp);
  if (copied && ::rename(temp.c_str(), to.c_str()) != 0) {
    copied = std::unexpected(Error::FromErrno("rename " + temp + " " + to, errno));
  }
  if (!copied) {
    ::unlink(temp.c_str());  // only ever our own partial copy
    return copied;
  }
  // The new name must be on disk before the only other copy goes.
  Fd folder(::open(Folder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(Errno("open", Folder(to)));
  if (Status synced = SyncFd(folder.get(), Folder(to)); !synced) return synced;
  if (::unlink(from.c_str()) != 0) return std::unexpected(Errno("remove", from));
  return {};
}

}  // namespace support::paths
