// WriteFile on Windows: the temporary file is made with CREATE_NEW (which
// never opens or follows anything already there) and put in place with
// MoveFileExW and MOVEFILE_WRITE_THROUGH, which returns once the new name is
// on disk, so that no folder needs flushing afterwards.
#include <cerrno>
#include <optional>
#include <random>

#include "support/base/win32.h"
#include "support/base/write_file.h"

namespace support {

namespace {

constexpr int kNameAttempts = 16;

std::unexpected<WriteFileError> Failed(WriteStep step, Error error) {
  return std::unexpected(WriteFileError{step, std::move(error)});
}

// The folder part and the separator the caller used.
std::string FolderOf(const std::string& path, char& separator) {
  const size_t at = path.find_last_of("\\/");
  separator = at == std::string::npos ? '\\' : path[at];
  if (at == std::string::npos) return ".";
  if (at == 0 || (at == 2 && path[1] == ':')) return path.substr(0, at + 1);
  return path.substr(0, at);
}

bool NotThere(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// What is at `path` refuses the write, or nothing (missing, or a regular file).
std::optional<Error> Refusal(const std::string& path, const std::wstring& wide, Existing existing,
                             bool& replaces) {
  replaces = false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (NotThere(code)) return std::nullopt;
    return win32::Failed("open", path, code);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Errorf("open {}: symbolic link not followed", path);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::FromErrno("open " + path, EISDIR);
  // A link that the system shows as a plain file (wine) names another file.
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    const bool elsewhere = win32::ReachedAnotherName(handle, wide);
    CloseHandle(handle);
    if (elsewhere) return Errorf("open {}: symbolic link not followed", path);
  }
  if (existing == Existing::kKeep) return Error::FromErrno("open " + path, EEXIST);
  replaces = true;
  return std::nullopt;
}

// Removes a file of ours, the read-only attribute first.
void RemoveOurs(const std::wstring& wide) {
  if (DeleteFileW(wide.c_str())) return;
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(wide.c_str());
}

// Puts the temporary file at `path`; without replacing anything for
// Existing::kKeep. A read-only file there is replaced as on Linux, where
// the file's own mode does not keep a rename from replacing it.
DWORD Rename(const std::wstring& temp, const std::wstring& path, Existing existing) {
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (existing == Existing::kReplace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(temp.c_str(), path.c_str(), flags)) return 0;
  DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (code == ERROR_ACCESS_DENIED && existing == Existing::kReplace &&
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (MoveFileExW(temp.c_str(), path.c_str(), flags)) return 0;
    code = GetLastError();
    SetFileAttributesW(path.c_str(), attributes);
  }
  return code;
}

}  // namespace

std::expected<void, WriteFileError> WriteFile(const std::string& path, std::string_view data,
                                              Sync sync, OnFailure on_failure, FileMode mode,
                                              Existing existing) {
  Result<std::wstring> wide = win32::HostPath("open", path);
  if (!wide) return Failed(WriteStep::kCreate, std::move(wide.error()));
  bool replaces = false;
  if (auto refused = Refusal(path, *wide, existing, replaces)) {
    return Failed(WriteStep::kCreate, std::move(*refused));
  }

  char separator = '\\';
  std::string folder = FolderOf(path, separator);
  if (folder.back() != '\\' && folder.back() != '/') folder.push_back(separator);
  std::random_device random;
  std::string temp;
  std::wstring wide_temp;
  Fd fd;
  DWORD code = 0;
  const DWORD attributes = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    temp = fmt::format("{}.partial-{:08x}{:08x}", folder, random(), random());
    Result<std::wstring> candidate = win32::HostPath("open", temp);
    if (!candidate) return Failed(WriteStep::kCreate, std::move(candidate.error()));
    wide_temp = std::move(*candidate);
    HANDLE handle =
        CreateFileW(wide_temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
      continue;
    }
    Result<Fd> adopted = win32::AdoptHandle(handle, "open " + path);
    if (!adopted) return Failed(WriteStep::kCreate, std::move(adopted.error()));
    fd = std::move(*adopted);
  }
  if (!fd) return Failed(WriteStep::kCreate, win32::Failed("open", path, code));

  std::optional<WriteFileError> failure;
  if (Status s = WriteAll(fd.get(), data, path); !s) {
    failure = WriteFileError{WriteStep::kWrite, std::move(s.error())};
  }
  if (!failure && sync == Sync::kYes) {
    if (Status s = SyncFd(fd.get(), path); !s) {
      failure = WriteFileError{WriteStep::kSync, std::move(s.error())};
    }
  }
  if (Status s = fd.close(path); !s && !failure) {
    failure = WriteFileError{WriteStep::kClose, std::move(s.error())};
  }

  if (failure && on_failure == OnFailure::kRemove) {
    RemoveOurs(wide_temp);  // only ever our own temporary file
    // The earlier file would have been overwritten: it must not pass for this one.
    if (replaces) RemoveOurs(*wide);
    return std::unexpected(std::move(*failure));
  }
  if (const DWORD err = Rename(wide_temp, *wide, existing); err != 0) {
    RemoveOurs(wide_temp);
    if (failure) return std::unexpected(std::move(*failure));
    if (existing == Existing::kKeep && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) {
      return Failed(WriteStep::kCreate, Error::FromErrno("open " + path, EEXIST));
    }
    if (on_failure == OnFailure::kRemove && replaces) RemoveOurs(*wide);
    return Failed(WriteStep::kRename,
                  Error::FromWin32(fmt::format("rename {} {}", temp, path), err));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace support
