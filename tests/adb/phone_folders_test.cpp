// The phone's temporary and storage folders from `env` output.
#include <gtest/gtest.h>

#include "adb/phone_folders.h"

namespace tarnwick::adb {
namespace {

// Lines are trimmed and the whole variable name must match, so MYTMPDIR does not count. An unset
// variable gives its default, but an empty TMPDIR gives "/", the slash being added to nothing.
TEST(ParsePhoneFolders, Table) {
  struct Case {
    const char* name;
    std::string env;
    // Each expected folder ends in exactly one slash, added only where the value lacks it. Of
    // repeated names the last counts: /a, then /b, gives "/b/".
    std::string tmp_dir, sdcard;
  } cases[] = {
      {"both named", "HOME=/\nTMPDIR=/data/local/tmp\nEXTERNAL_STORAGE=/sdcard\n",
       "/data/local/tmp/", "/sdcard/"},
      {"neither named", "PATH=/system/bin\n", "/data/local/tmp/", "/sdcard/"},
      {"no output", "", "/data/local/tmp/", "/sdcard/"},
      {"slash kept", "TMPDIR=/tmp/x/\nEXTERNAL_STORAGE=/storage/emulated/0/", "/tmp/x/",
       "/storage/emulated/0/"},
      {"the last one wins", "TMPDIR=/a\nTMPDIR=/b\n", "/b/", "/sdcard/"},
      {"white space and carriage returns", "  TMPDIR=/t \r\n\tEXTERNAL_STORAGE=/s\r\n", "/t/",
       "/s/"},
      {"empty value", "TMPDIR=\n", "/", "/sdcard/"},
      {"a longer name", "MYTMPDIR=/x\nEXTERNAL_STORAGE_OLD=/y\n", "/data/local/tmp/", "/sdcard/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PhoneFolders folders = ParsePhoneFolders(c.env);
    EXPECT_EQ(folders.TmpDir, c.tmp_dir);
    EXPECT_EQ(folders.SdCard, c.sdcard);
  }
}

}  // namespace
}  // namespace tarnwick::adb
