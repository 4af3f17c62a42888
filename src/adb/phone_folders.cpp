// TMPDIR and EXTERNAL_STORAGE from the phone's environment.
#include "adb/phone_folders.h"

#include "support/base/strings.h"

namespace tarnwick::adb {

namespace {

constexpr std::string_view kDefaultTmpDir = "/data/local/tmp/";
constexpr std::string_view kDefaultSdCard = "/sdcard/";

std::string WithSlash(std::string path) {
  // The empty test comes first because back() on an empty string is undefined. "/sdcard" becomes
  // "/sdcard/", and "/sdcard/" stays as it is.
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

}  // namespace

PhoneFolders ParsePhoneFolders(std::string_view env) {
  PhoneFolders folders{std::string(kDefaultTmpDir), std::string(kDefaultSdCard)};
  for (std::string_view line : support::Split(env, "\n")) {
    line = support::TrimSpace(line);
    if (line.starts_with("TMPDIR=")) {
      // 7 is the length of "TMPDIR=" and 17, below, that of "EXTERNAL_STORAGE="; each number has
      // to change with its prefix.
      folders.TmpDir = std::string(line.substr(7));
    } else if (line.starts_with("EXTERNAL_STORAGE=")) {
      folders.SdCard = std::string(line.substr(17));
    }
  }
  folders.TmpDir = WithSlash(std::move(folders.TmpDir));
  folders.SdCard = WithSlash(std::move(folders.SdCard));
  return folders;
}

}  // namespace tarnwick::adb
