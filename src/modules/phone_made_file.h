// The backup and bugreport modules' pieces that tests reach directly.
#pragma once

#include <cstdint>

#include "acquisition/store.h"

namespace tarnwick::modules {

// A backup smaller than this holds no data worth the name: an Android
// backup of even one small app is several kilobytes.
inline constexpr std::uint64_t kMinBackupBytes = 512;

// What an Android backup ("ANDROID BACKUP\n<version>\n<compressed>\n<encryption>\n",
// then a tar stream, deflated when compressed) holds, judged from its first
// bytes and its size: data; no data (the header alone, a file under
// kMinBackupBytes, or an uncompressed, unencrypted tar holding nothing but
// its end blocks); or no backup at all (no header).
enum class BackupContent { kData, kNoData, kNotABackup };
BackupContent ExamineBackup(const acquisition::TakenFile& taken);

}  // namespace tarnwick::modules
