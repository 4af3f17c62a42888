// The logs module: four fixed log files and everything in three log folders,
// each copied under its phone path into "logs/...". Files the phone refuses
// to give are skipped without a word.
#include <string>
#include <vector>

#include "acquisition/store.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/phone_copy.h"

namespace tarnwick::modules {

namespace {

// These go to the copy step without a test that the phone has them; an absent one only costs an
// INFO line there.
constexpr const char* kLogFiles[] = {
    "/data/system/uiderrors.txt",
    "/proc/kmsg",
    "/proc/last_kmsg",
    "/sys/fs/pstore/console-ramoops",
};
constexpr const char* kLogFolders[] = {"/data/anr/", "/data/log/", "/sdcard/log/"};

// The empty phone_folder keeps the whole phone path, so "/data/anr/x.txt" lands at
// "logs/data/anr/x.txt" and equal file names from different folders stay apart.
constexpr PhoneFolderCopy kLogsCopy{
    .what = "log file", .place = "logs", .phone_folder = "", .silent_refusals = true};

// Joins with single spaces for the debug line: "a" and "b" give "[a b]", no entries give "[]".
std::string Bracketed(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i];
  }
  return out + "]";
}

class Logs final : public Module {
 public:
  std::string Name() const override { return "logs"; }

  support::Status InitStorage(acquisition::Store& store) override {
    if (auto made = store.MakePlace(kLogsCopy.place); !made) {
      return std::unexpected(support::Wrap(made.error(), "failed to create logs folder"));
    }
    return {};
  }

  support::Status Run(RunContext& context) override {
    log::Info("Collecting system logs...");
    std::vector<std::string> work(std::begin(kLogFiles), std::end(kLogFiles));
    for (const char* folder : kLogFolders) {
      auto entries = context.phone.Adb().ListFiles(folder);
      // A folder that cannot be listed is passed over like an empty one, so the remaining sources
      // are still collected.
      if (!entries || entries->empty()) continue;
      log::Debugf("Files in {}: {}", folder, Bracketed(*entries));
      work.insert(work.end(), entries->begin(), entries->end());
    }
    // One call takes the whole list, so folders are recognised across all sources. Missing or
    // refused files still leave this a success.
    return CopyListedFiles(context, kLogsCopy, work).Outcome();
  }
};

}  // namespace

std::unique_ptr<Module> NewLogs() {
  return std::make_unique<Logs>();
}

}  // namespace tarnwick::modules
