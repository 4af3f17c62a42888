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

// How much of files.json goes to the store in one write.
constexpr size_t kWriteSliceBytes = size_t{1} << 20;

class Files final : public Module {
 public:
  std::string Name() const override { return "files"; }

  support::Status Run(RunContext& context) override {
    log::Info("Collecting list of files... This might take a while...");
    const ListingMethod method = ChooseListingMethod(context.phone);
    FileList list(context.store, "files.json");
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
      // when the listing had handed over records before it failed; only a
      // part too large to hold has gone on into files.json and stays.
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
      if (!listed && !list.DropSinceMark()) {
        progress.Clear();
        support::Error why =
            support::Wrap(listed.error(),
                          fmt::format("listing of {} failed after part of it was stored", folder));
        list.Cut(why);
        return std::unexpected(why);
      }
      if (!listed) {
        last_failure = listed.error();
        continue;
      }
      if (support::Status kept = list.Keep(); !kept) {
        progress.Clear();
        return kept;
      }
    }
    progress.Clear();
    // No listing at all is no finding: a file holding null would read as
    // one, so nothing is stored. A phone that went away is the whole
    // reason, said as adb said it.
    if (list.size() == 0) {
      if (last_failure && support::HasKind(*last_failure, support::ErrorKind::kPhoneLost)) {
        return std::unexpected(*last_failure);
      }
      return support::Fail("no folder could be listed");
    }
    return list.Finish();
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

FileList::FileList(acquisition::Store& store, std::string name)
    : store_(store), name_(std::move(name)), json_(4) {
  json_.BeginArray();
}

FileList::~FileList() = default;

bool FileList::Add(const adb::FileInfo& record) {
  if (failure_ || !taken_.Insert(record.Path)) return false;
  json_.Value(record);
  ++count_;
  if (json_.PendingBytes() > held_bytes_) {
    // Whatever becomes of this folder, the part is too large to hold.
    if (WritePending()) written_since_mark_ = true;
  }
  return true;
}

void FileList::Mark() {
  written_since_mark_ = false;
  taken_mark_ = taken_.Now();
  json_mark_ = json_.Now();
  count_mark_ = count_;
}

bool FileList::DropSinceMark() {
  if (written_since_mark_) return false;
  if (count_ == count_mark_) return true;
  taken_.RewindTo(taken_mark_);
  json_.RewindTo(json_mark_);
  count_ = count_mark_;
  return true;
}

void FileList::Cut(support::Error why) {
  if (!failure_) (void)Failed(std::move(why));
}

support::Status FileList::Keep() {
  if (failure_) return std::unexpected(*failure_);
  // Until a record comes the artefact is not made: a list that ends empty
  // is stored as null, never as the start of an array.
  if (count_ > written_count_) {
    if (support::Status written = WritePending(); !written) return written;
  }
  Mark();  // what is written out can no longer be dropped
  return {};
}

support::Status FileList::Finish() {
  if (failure_) return std::unexpected(*failure_);
  taken_.Clear();  // freed before the last pieces are stored
  if (count_ == 0) {
    support::Result<std::string> null =
        support::json::Marshal(std::optional<std::vector<adb::FileInfo>>(), 4);
    if (!null)
      return std::unexpected(support::Wrap(null.error(), "failed to convert data to JSON"));
    return saveJsonToAcquisition(store_, name_, *null);
  }
  json_.EndArray();
  if (support::Status written = WritePending(); !written) return written;
  if (support::Status finished = artefact_->Finish(); !finished) return Failed(finished.error());
  return {};
}

support::Status FileList::WritePending() {
  support::Result<std::string_view> text = json_.Pending();
  if (!text) {
    return Failed(support::Wrap(text.error(), "failed to convert data to JSON"));
  }
  if (artefact_ == nullptr) {
    auto opened = store_.Open(name_);
    if (!opened) return Failed(opened.error());
    artefact_ = std::move(*opened);
  }
  // In slices: the host writes a large text into its files far faster a
  // megabyte at a time than in one call.
  for (size_t at = 0; at < text->size(); at += kWriteSliceBytes) {
    if (support::Status written = artefact_->Write(text->substr(at, kWriteSliceBytes)); !written) {
      return Failed(written.error());
    }
  }
  json_.Drain();
  written_count_ = count_;
  return {};
}

support::Status FileList::Failed(support::Error error) {
  failure_ = std::move(error);
  if (artefact_ != nullptr) {
    (void)artefact_->Finish();  // what was written stays, closed
    (void)artefact_->ReportCut();
  }
  return std::unexpected(*failure_);
}

std::unique_ptr<Module> NewFiles() {
  return std::make_unique<Files>();
}

}  // namespace tarnwick::modules
