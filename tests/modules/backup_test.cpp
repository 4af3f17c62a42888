// What a taken backup holds, judged from its first bytes and its size.
#include "modules/phone_made_file.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::modules {
namespace {

const std::string kHeader = "ANDROID BACKUP\n5\n0\nnone\n";

TEST(ExamineBackupTest, DataNoDataOrNoBackup) {
  const std::string tar_of_nothing(1024, '\0');
  std::string tar_with_a_file(3072, '\0');
  tar_with_a_file.replace(0, 46, "apps/com.android.providers.telephony/_manifest");
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t size;  // 0: the head's own size
    BackupContent want;
  };
  const Case cases[] = {
      {"nothing at all", "", 0, BackupContent::kNotABackup},
      {"an error text", "Backup is disabled by the device policy\n", 0, BackupContent::kNotABackup},
      {"the header alone", kHeader, 0, BackupContent::kNoData},
      {"a header cut short", "ANDROID BACKUP\n5\n", 0, BackupContent::kNoData},
      {"a few bytes after it", kHeader + "xyz", 0, BackupContent::kNoData},
      {"a tar of nothing", kHeader + tar_of_nothing, 0, BackupContent::kNoData},
      {"a tar with a file", kHeader + tar_with_a_file, 0, BackupContent::kData},
      // Only the first bytes are seen of a large backup: zeros there say nothing.
      {"zeros at the start of a large one", kHeader + tar_of_nothing, 1 << 20,
       BackupContent::kData},
      {"a compressed one", "ANDROID BACKUP\n5\n1\nnone\n" + tar_of_nothing, 0,
       BackupContent::kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acquisition::TakenFile taken{c.head, c.size != 0 ? c.size : c.head.size()};
    EXPECT_EQ(ExamineBackup(taken), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::modules
