// Secure storage of the acquisition folder at the end of a normal-mode run:
// the folder is zipped into <UUID>.zip in the program directory, the zip is
// encrypted as one age v1 stream (binary) to the X25519 recipient in key.txt
// into <UUID>.zip.age beside it, and the clear zip and folder are deleted.
//
// The folder archive holds every folder and regular file below the folder
// (not the folder itself), depth first, each folder's names in ascending byte
// order. Names are "/"-separated relative paths, folders ending in "/".
// Files are deflated (level 5) with data descriptors; folders are stored
// with no data. Every entry uses the Unix header profile: made by Unix 2.0,
// st_mode in the upper 16 bits of the external attributes plus the MS-DOS
// folder bit (0x10) and read-only bit (0x01, when owner-write is absent),
// the entry's own mtime as UTC MS-DOS time plus the extended timestamp.
//
// What is left behind on failure is part of the contract: the folder is only
// touched once the encrypted file is complete, on disk and the clear zip is
// gone. Before that, a failure removes the zip and the encrypted file this
// step created (each removal logged at ERROR), so that neither acquisition
// data in the clear nor a partial archive is left beside the program; only
// a zip that cannot be deleted once the encrypted file is whole stays.
#pragma once

#include <functional>
#include <string>

#include "acquisition/run_files.h"
#include "support/base/error.h"

namespace tarnwick::acquisition {

struct SecureStorageRequest {
  bool streaming_mode = false;
  std::string uuid;
  // The acquisition folder; it may be named by -output, the archives are
  // still named after the UUID.
  std::string storage_path;
  // Holds key.txt and receives <UUID>.zip and <UUID>.zip.age.
  std::string program_directory;
  // Ends the file log inside the folder before the folder is removed; may be empty.
  std::function<void()> close_log;
  // In a reused folder, the run's own files and folders: only they are
  // zipped and removed, and the folder itself stays. Null for a folder the
  // run made, which goes whole.
  const RunFiles* only = nullptr;
};

// StoreFolderSecurely zips and encrypts the folder when key.txt is present,
// to every recipient the key file names. In streaming mode, or without
// key.txt, it does nothing and succeeds. It fails, before writing anything,
// with LoadPublicKeys's error, or, quoting both, when the archives would
// land inside the folder (the folder contains the program directory). Then
// it ends the log capture (close_log) and fails with createZipFile's error
// or the zip's open error unchanged, or wrapping (kinds kept) the error of
// creating, writing or closing the encrypted file, of deleting the clear
// zip, or of deleting the acquisition folder. Only the last of these
// touches the folder; it leaves what could not be removed. A failure before
// the zip is deleted removes the zip and, once created, the encrypted file.
support::Status StoreFolderSecurely(const SecureStorageRequest& request);

// createZipFile writes the folder archive of `folder` to `zip_path` (created
// 0666 before the umask, truncated when present). Fails wrapping (kinds
// kept) the error of creating the zip, of adding the folder's content (a
// symbolic link, device or pipe is refused as no regular file), or of
// finishing or closing the zip. Once the zip is created, a failure removes
// it (logged at ERROR); a path it could not create (a folder there) is left
// alone. With `only`, the archive holds its files and the folders on their
// way alone.
support::Status createZipFile(const std::string& folder, const std::string& zip_path,
                              const RunFiles* only = nullptr);

}  // namespace tarnwick::acquisition
