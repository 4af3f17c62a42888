// What the Windows side of support shares: descriptors that own HANDLEs, and
// host paths made into the wide paths that Windows calls take. Only for the
// *_windows.cpp files of src/support; includes <windows.h>.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/base/fd.h"

namespace support::win32 {

// A descriptor is a C runtime descriptor that owns a HANDLE (_open_osfhandle,
// binary mode), so that Fd keeps its int on both systems; HandleOf gives the
// HANDLE back, INVALID_HANDLE_VALUE for a descriptor that is not open.
HANDLE HandleOf(int fd);

// AdoptHandle makes `handle` into an Fd that owns it; on failure the handle
// is closed and the error reads "<context>: <reason>".
Result<Fd> AdoptHandle(HANDLE handle, std::string_view context);

// HostPath turns the UTF-8 host path `path` into the wide path to give
// Windows, for `operation` ("open", "mkdir", ...). It refuses what would
// reach something other than the file the path names, with "<operation>
// <path>: <reason>":
//   - a device path ("\\.\", "\\?\" given by the caller, or "//./");
//   - a colon anywhere but after a leading drive letter (an alternate data
//     stream, "a:b");
//   - an element that is a reserved device name (CON, NUL, COM1, LPT1, ...,
//     with or without an extension, in any case);
//   - an element that ends in a dot or a space (Windows would drop them and
//     name another file), "." and ".." aside;
//   - text that is not UTF-8.
// A path too long for the plain form is made absolute and given the "\\?\"
// prefix (or "\\?\UNC\"), which lifts the length limit.
Result<std::wstring> HostPath(std::string_view operation, const std::string& path);

// WhyNotHostPath is HostPath's check alone: the reason `path` is refused
// ("a reserved device name on Windows", ...), or empty when it passes.
std::string WhyNotHostPath(std::string_view path);

// FolderPathOf gives the path of the folder (or file) open at `fd`, in
// UTF-8 and without the "\\?\" prefix; kWorkingFolder-style negative values
// are not folders and fail. "<operation> <path>: <reason>".
Result<std::string> PathOfFd(int fd, std::string_view operation, std::string_view path);

// PathAt gives the wide path of `name` in the folder open at `dir_fd` (or in
// the working folder for a negative `dir_fd`), through HostPath; `path`
// names it in errors "<operation> <path>: <reason>".
Result<std::wstring> PathAt(int dir_fd, const std::string& name, std::string_view operation,
                            const std::string& path);

// ReachedAnotherName tells whether the file open at `handle` bears another
// last name than the path `asked` it was opened with: the sign of a link that
// was followed where the system shows none (wine follows a Unix symbolic link
// to a file and reports no reparse point). Short 8.3 names are not judged.
bool ReachedAnotherName(HANDLE handle, std::wstring_view asked);

// Failed(operation, path, code) is Error::FromWin32("<operation> <path>", code).
Error Failed(std::string_view operation, std::string_view path, DWORD code);

}  // namespace support::win32
