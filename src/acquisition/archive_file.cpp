// ArchiveFile on POSIX: the reserve is allocated with fallocate, past the end
// of the file, so the file's size only ever covers written bytes.
#include "acquisition/archive_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick::acquisition {

using support::Error;
using support::Status;

ArchiveFile::ArchiveFile(std::unique_ptr<HostFile> file, std::string path,
                         std::uint64_t reserve_bytes, std::size_t max_kept_bytes)
    : file_(std::move(file)),
      path_(std::move(path)),
      reserve_bytes_(reserve_bytes),
      max_kept_bytes_(max_kept_bytes) {
  (void)Reserve(0);
}

bool ArchiveFile::Reserve(std::uint64_t end) {
  if (!can_allocate_ || finishing_) return true;
  const std::uint64_t want = end + reserve_bytes_;
  if (want <= allocated_) return true;
  // Allocate in steps of the reserve, so that a run makes few calls; when
  // that much is not free, what the request and the reserve need is enough.
  for (std::uint64_t target : {want + reserve_bytes_, want}) {
    for (;;) {
      int rc = ::fallocate(file_->fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated_),
                           static_cast<off_t>(target - allocated_));
      if (rc == 0) {
        allocated_ = target;
        return true;
      }
      if (errno != EINTR) break;
    }
    if (errno != ENOSPC && errno != EDQUOT) {
      can_allocate_ = false;  // not supported here: plain writes, no reserve
      return true;
    }
  }
  return false;
}

void ArchiveFile::Drain() {
  while (!kept_.empty()) {
    if (!Reserve(written_ + kept_.size())) {
      if (!failure_) failure_ = Error::FromErrno("write " + path_, ENOSPC);
      return;
    }
    ssize_t n = ::write(file_->fd(), kept_.data(), kept_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = Error::FromErrno("write " + path_, errno);
      return;
    }
    written_ += static_cast<std::uint64_t>(n);
    kept_.erase(0, static_cast<size_t>(n));
  }
  failure_.reset();
}

Status ArchiveFile::Write(std::string_view data) {
  if (lost_) return std::unexpected(*lost_);
  if (!file_->is_open()) return std::unexpected(Error::FromErrno("write " + path_, EBADF));
  if (kept_.size() + data.size() > max_kept_bytes_) {
    lost_ = failure_.value_or(Error::FromErrno("write " + path_, ENOSPC));
    kept_.clear();
    return std::unexpected(*lost_);
  }
  kept_.append(data);
  Drain();
  return {};
}

std::optional<Error> ArchiveFile::Failure() {
  if (lost_) return lost_;
  Drain();
  return failure_;
}

Status ArchiveFile::Close() {
  if (!file_->is_open()) return {};
  finishing_ = true;
  std::optional<Error> first = lost_;
  if (!first) {
    Drain();
    first = failure_;
  }
  if (allocated_ > written_) {
    // The unused reserve goes back to the file system; the size is unchanged.
    (void)::fallocate(file_->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(written_), static_cast<off_t>(allocated_ - written_));
  }
  if (Status s = file_->Sync(); !s && !first) first = s.error();
  if (Status s = file_->Close(); !s && !first) first = s.error();
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace tarnwick::acquisition
