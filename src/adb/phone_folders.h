// The phone's temporary and storage folders, read from what `adb shell env`
// prints: one NAME=value per line, white space around a line ignored.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::adb {

struct PhoneFolders {
  std::string TmpDir;  // TMPDIR, or /data/local/tmp/ when unset
  std::string SdCard;  // EXTERNAL_STORAGE, or /sdcard/ when unset
};

// The last TMPDIR= and EXTERNAL_STORAGE= lines of `env` give the folders,
// each made to end in "/"; a folder the output does not name keeps its
// default.
PhoneFolders ParsePhoneFolders(std::string_view env);

}  // namespace tarnwick::adb
