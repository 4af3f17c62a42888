// ArchiveFile: the reserve is allocated ahead, past the end of the file, so
// the file's size only ever covers written bytes.
#include "acquisition/archive_file.h"

#include <cerrno>
#include <utility>

#include "support/base/fd.h"
#include "support/paths/file_system.h"

namespace tarnwick::acquisition {

using support::Error;
using support::Status;

ArchiveFile::ArchiveFile(std::unique_ptr<HostFile> file, std::string path,
                         std::uint64_t reserve_bytes, std::size_t max_kept_bytes)
    : file_(std::move(file)),
      path_(std::move(path)),
      reserve_bytes_(reserve_bytes),
      max_kept_bytes_(max_kept_bytes),
      writeback_(file_->fd(), 0, kWritebackBytes) {
  (void)Reserve(0);
}

bool ArchiveFile::Reserve(std::uint64_t end) {
  if (!can_allocate_ || finishing_) return true;
  const std::uint64_t want = end + reserve_bytes_;
  if (want <= allocated_) return true;
  // Allocate in steps of the reserve, so that a run makes few calls; when
  // that much is not free, what the request and the reserve need is enough.
  for (std::uint64_t target : {want + reserve_bytes_, want}) {
    switch (support::paths::AllocateAhead(file_->fd(), allocated_, target - allocated_)) {
      case support::paths::Allocation::kDone:
        allocated_ = target;
        return true;
      case support::paths::Allocation::kUnsupported:
        can_allocate_ = false;  // not supported here: plain writes, no reserve
        return true;
      case support::paths::Allocation::kNoRoom:
        break;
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
    support::Result<size_t> n = support::WriteSome(file_->fd(), kept_, path_);
    if (!n) {
      failure_ = std::move(n.error());
      return;
    }
    written_ += *n;
    kept_.erase(0, *n);
    // Written back as it goes, so that the sync at Close does not wait for
    // the whole archive at once.
    writeback_.Wrote(written_);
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
    support::paths::ReleaseAhead(file_->fd(), written_, allocated_ - written_);
  }
  if (Status s = file_->Sync(); !s && !first) first = s.error();
  if (Status s = file_->Close(); !s && !first) first = s.error();
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace tarnwick::acquisition
