// Moving a file into place on Windows: MoveFileExW with write-through, or,
// across volumes, a copy that is flushed, checked whole and renamed before
// the original goes.
#include <atomic>
#include <cstdint>
#include <random>

#include "support/base/fd.h"
#include "support/base/stage_writer.h"
#include "support/base/win32.h"
#include "support/paths/move.h"

namespace support::paths {

namespace {

constexpr size_t kCopyChunkBytes = 256 << 10;
constexpr size_t kQueuedChunks = 16;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows has no copy inside the kernel that could go on from a given
// offset; every way starts through memory.
std::atomic<CopyWay> first_way{CopyWay::kCopyFileRange};

std::uint64_t SizeOf(HANDLE handle) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(handle, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

// Copies all of `in` to `out` through memory, this thread reading while a
// stage thread writes what was read before.
Result<std::uint64_t> CopyThroughMemory(int in, const std::string& from, int out,
                                        const std::string& temp) {
  FdWriter file(out, temp);
  StageWriter stage(file, "move-write", kCopyChunkBytes, kQueuedChunks);
  std::string buffer(kCopyChunkBytes, '\0');
  std::uint64_t read = 0;
  for (;;) {
    Result<size_t> n = ReadSome(in, buffer, from);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (Status s = stage.Write(std::string_view(buffer.data(), *n)); !s) {
      return std::unexpected(std::move(s.error()));
    }
    read += *n;
  }
  if (Status s = stage.Flush(); !s) return std::unexpected(std::move(s.error()));
  return read;
}

// Removes a file of ours, the read-only attribute first.
void RemoveOurs(const std::wstring& wide) {
  if (DeleteFileW(wide.c_str())) return;
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(wide.c_str());
}

// MoveFileExW with write-through; a read-only file at `to` is replaced as a
// rename on Linux replaces it.
DWORD Rename(const std::wstring& from, const std::wstring& to) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(from.c_str(), to.c_str(), flags)) return 0;
  DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
          FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return 0;
    code = GetLastError();
    SetFileAttributesW(to.c_str(), attributes);
  }
  return code;
}

}  // namespace

void SetFirstCopyWayForTesting(CopyWay way) {
  first_way.store(way);
}

Status MoveFile(const std::string& from, const std::string& to) {
  Result<std::wstring> wide_from = win32::HostPath("rename", from);
  if (!wide_from) return std::unexpected(std::move(wide_from.error()));
  Result<std::wstring> wide_to = win32::HostPath("rename", to);
  if (!wide_to) return std::unexpected(std::move(wide_to.error()));
  const DWORD code = Rename(*wide_from, *wide_to);
  if (code == 0) return {};
  if (code == ERROR_NOT_SAME_DEVICE) return MoveFileByCopy(from, to);
  return std::unexpected(Error::FromWin32("rename " + from + " " + to, code));
}

Status MoveFileByCopy(const std::string& from, const std::string& to) {
  Result<std::wstring> wide_from = win32::HostPath("open", from);
  if (!wide_from) return std::unexpected(std::move(wide_from.error()));
  Result<std::wstring> wide_to = win32::HostPath("open", to);
  if (!wide_to) return std::unexpected(std::move(wide_to.error()));

  HANDLE in_handle =
      CreateFileW(wide_from->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in_handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(win32::Failed("open", from, GetLastError()));
  }
  Result<Fd> in = win32::AdoptHandle(in_handle, "open " + from);
  if (!in) return std::unexpected(std::move(in.error()));
  BY_HANDLE_FILE_INFORMATION by{};
  if (!GetFileInformationByHandle(in_handle, &by)) {
    return std::unexpected(win32::Failed("stat", from, GetLastError()));
  }
  if (GetFileType(in_handle) != FILE_TYPE_DISK ||
      (by.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::unexpected(Error::FromErrno("open " + from, EINVAL));
  }
  const DWORD read_only = by.dwFileAttributes & FILE_ATTRIBUTE_READONLY;

  // A fresh name beside the target: CREATE_NEW never reuses or follows
  // anything already there.
  std::string temp;
  std::wstring wide_temp;
  Fd out;
  HANDLE out_handle = INVALID_HANDLE_VALUE;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = to + ".partial-" + std::to_string(random());
    Result<std::wstring> candidate = win32::HostPath("open", temp);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    wide_temp = std::move(*candidate);
    out_handle = CreateFileW(wide_temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out_handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
        return std::unexpected(win32::Failed("open", temp, code));
      }
      continue;
    }
    Result<Fd> adopted = win32::AdoptHandle(out_handle, "open " + temp);
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    out = std::move(*adopted);
  }
  if (!out) return std::unexpected(win32::Failed("open", temp, ERROR_FILE_EXISTS));

  Status copied;
  Result<std::uint64_t> bytes = CopyThroughMemory(in->get(), from, out.get(), temp);
  if (!bytes) copied = std::unexpected(std::move(bytes.error()));
  // Read to its end, the source must now be exactly what was copied.
  if (copied && SizeOf(in_handle) != *bytes) {
    copied =
        std::unexpected(Errorf("copy {}: changed while it was copied ({} bytes copied, {} now)",
                               from, *bytes, SizeOf(in_handle)));
  }
  if (copied && SizeOf(out_handle) != *bytes) {
    copied = std::unexpected(
        Errorf("copy {}: holds {} bytes of the {} copied", temp, SizeOf(out_handle), *bytes));
  }
  if (copied) copied = SyncFd(out.get(), temp);
  if (copied) copied = out.close(temp);
  if (copied && read_only != 0 && !SetFileAttributesW(wide_temp.c_str(), FILE_ATTRIBUTE_READONLY)) {
    copied = std::unexpected(win32::Failed("chmod", temp, GetLastError()));
  }
  if (copied) {
    if (const DWORD code = Rename(wide_temp, *wide_to); code != 0) {
      copied = std::unexpected(Error::FromWin32("rename " + temp + " " + to, code));
    }
  }
  if (!copied) {
    (void)out.close();
    RemoveOurs(wide_temp);  // only ever our own partial copy
    return copied;
  }
  // The rename was written through: the new name is on disk before the only
  // other copy goes.
  (void)in->close();
  if (!DeleteFileW(wide_from->c_str())) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && read_only != 0) {
      SetFileAttributesW(wide_from->c_str(), by.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
      if (DeleteFileW(wide_from->c_str())) return {};
      code = GetLastError();
    }
    return std::unexpected(win32::Failed("remove", from, code));
  }
  return {};
}

}  // namespace support::paths
