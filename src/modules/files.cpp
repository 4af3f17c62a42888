// The files module: a listing of the phone's files in files.json, merged from
// a fixed list of folders, the first record seen for each path kept.
#include "modules/files.h"

#include <fmt/format.h>
#include <optional>

#include "adb/files.h"
#include "adb/phone.h"
#include "log/logger.h"
#include "modules/modules.h"
#include "modules/output.h"
#include "support/console/progress.h"

namespace tarnwick::modules {

namespace {

constexpr std::string_view kDefaultTmpDir = "/data/local/tmp/";
constexpr std::string_view kDefaultSdCard = "/sdcard/";

constexpr const char* kFixedFolders[] = {
    "/sdcard/",
    "/system/",
    "/system_ext/",
    "/vendor/",
    "/cust/",
    "/product/",
    "/apex/",
    "/data/local/tmp/",
    "/data/media/0/",
    "/data/misc/radio/",
    "/data/vendor/secradio/",
    "/data/log/",
    "/tmp/",
    "/",
    "/data/data/",
};

// How often, in added records, the progress line is given a new count.
constexpr size_t kProgressEveryRecords = 4096;

class Files final : public Module {
 public:
  std::string Name() const override { return "files"; }

  support::Status Run(RunContext& context) override {
    log::Info("Collecting list of files... This might take a while...");
    const ListingMethod method = ChooseListingMethod(context.phone);
    FileList list;
    std::optional<support::Error> last_failure;
    support::console::ProgressLine progress;
    for (const std::string& folder : FilesFolders(context.phone.TmpDir(), context.phone.SdCard())) {
      const auto show = [&](support::console::ProgressLine::Redraw redraw) {
        progress.Update(fmt::format("Listing {}: {} files", folder, list.size()), redraw);
      };
      show(support::console::ProgressLine::Redraw::kNow);
      const adb::FileSink add = [&](const adb::FileInfo& record) {
        if (list.Add(record) && list.size() % kProgressEveryRecords == 0) {
          show(support::console::ProgressLine::Redraw::kThrottled);
        }
      };
      // A folder whose listing fails contributes nothing, silently, also
      // when the listing had handed over records before it failed.
      list.Mark();
      support::Status listed;
      switch (method) {
        case ListingMethod::kCollector:
          listed = context.phone.Collector()->Find(folder, add);
          break;
        case ListingMethod::kFindFull:
          listed = context.phone.Adb().FindFullCommand(folder, add);
          break;
        case ListingMethod::kFindSimple:
          listed = context.phone.Adb().FindLimitedCommand(folder, add);
          break;
      }
      if (!listed) {
        list.DropSinceMark();
        last_failure = listed.error();
      }
    }
    progress.Clear();
    // No listing at all is no finding: a file holding null would read as
    // one. A phone that went away is the whole reason, said as adb said it.
    if (list.size() == 0) {
      if (last_failure && support::HasKind(*last_failure, support::ErrorKind::kPhoneLost)) {
        return std::unexpected(*last_failure);
      }
      return support::Fail("no folder could be listed");
    }
    support::Result<std::string> json = list.TakeJson();
    if (!json) {
      return std::unexpected(support::Wrap(json.error(), "failed to convert data to JSON"));
    }
    return saveJsonToAcquisition(context.store, "files.json", &*json);
  }
};

}  // namespace

std::string_view MethodName(ListingMethod method) {
  switch (method) {
    case ListingMethod::kCollector:
      return "collector";
    case ListingMethod::kFindFull:
      return "findfull";
    case ListingMethod::kFindSimple:
      return "findsimple";
  }
  return "";
}

std::string ProbeCommand() {
  return fmt::format("find '/' -maxdepth 1 -printf {} 2> /dev/null", adb::kFindPrintfFormat);
}

ListingMethod ChooseListingMethod(const adb::Phone& phone) {
  if (phone.Collector() != nullptr) {
    log::Debug("Using collector to collect list of files");
    return ListingMethod::kCollector;
  }
  // Only the output counts: an old find that does not know -printf prints
  // nothing, while a find that lists / in part ends with status 1.
  if (!phone.Adb().Shell({ProbeCommand()}).text.empty()) {
    log::Debug("Using find command to collect list of files");
    return ListingMethod::kFindFull;
  }
  log::Debug("Using simple find to collect list of files");
  return ListingMethod::kFindSimple;
}

std::vector<std::string> FilesFolders(std::string_view tmp_dir, std::string_view sdcard) {
  std::vector<std::string> folders(std::begin(kFixedFolders), std::end(kFixedFolders));
  if (tmp_dir != kDefaultTmpDir) folders.emplace_back(tmp_dir);
  if (sdcard != kDefaultSdCard) folders.emplace_back(sdcard);
  return folders;
}

FileList::FileList() : json_(4) {
  json_.BeginArray();
}

bool FileList::Add(const adb::FileInfo& record) {
  if (!taken_.Insert(record.Path)) return false;
  json_.Value(record);
  ++count_;
  return true;
}

void FileList::Mark() {
  taken_mark_ = taken_.Now();
  json_mark_ = json_.Now();
  count_mark_ = count_;
}

void FileList::DropSinceMark() {
  if (count_ == count_mark_) return;
  taken_.RewindTo(taken_mark_);
  json_.RewindTo(json_mark_);
  count_ = count_mark_;
}

support::Result<std::string> FileList::TakeJson() {
  taken_.Clear();  // freed before the caller stores the text
  if (count_ == 0) return support::json::Marshal(std::optional<std::vector<adb::FileInfo>>(), 4);
  json_.EndArray();
  return json_.Finish();
}

std::unique_ptr<Module> NewFiles() {
  return std::make_unique<Files>();
}

}  // namespace tarnwick::modules
