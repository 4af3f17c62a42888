// The files module's parts: the listing method, the folder list and the
// merged listing that becomes files.json.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/store.h"
#include "adb/collector.h"
#include "support/base/error.h"
#include "support/base/string_set.h"
#include "support/json/json.h"

namespace tarnwick::adb {
class Phone;
}

namespace tarnwick::modules {

// How the files are listed, chosen once per run: the collector when the
// phone has one; else find -printf when the phone's find prints
// anything for the probe; else plain find (paths only).
enum class ListingMethod { kCollector, kFindFull, kFindSimple };

// "collector", "findfull" or "findsimple".
std::string_view MethodName(ListingMethod method);

// The probe's command line, given to the phone's shell as one word.
std::string ProbeCommand();

// Chooses the method for `phone` (running the probe when there is no
// collector) and logs the choice at DEBUG.
ListingMethod ChooseListingMethod(const adb::Phone& phone);

// The folders to list, in order: fifteen fixed ones, then `tmp_dir` unless it
// is "/data/local/tmp/" and `sdcard` unless it is "/sdcard/".
std::vector<std::string> FilesFolders(std::string_view tmp_dir, std::string_view sdcard);

// The merged listing: the first record seen for each path (exact,
// case-sensitive comparison), in order of first appearance, written into the
// artefact files.json as it is made. Records are turned into their JSON form
// as they are added; a folder's part is held until its listing is known to
// be whole (Keep) and then goes on into the artefact. A part that outgrows
// the held bound (kFileListHeldBytes) goes on before that, so the listing is
// never held whole, neither as records nor as text; such a part can no
// longer be taken back.
//
// files.json is a JSON array of the records, indented by four spaces, or the
// literal null when none was kept.
inline constexpr size_t kFileListHeldBytes = size_t{32} << 20;

class FileList {
 public:
  // A list that writes `name` into `store`; nothing is stored before the
  // first Keep that has records, or before Finish.
  FileList(acquisition::Store& store, std::string name);
  ~FileList();

  // Appends `record` unless its path is taken already; tells whether it did.
  bool Add(const adb::FileInfo& record);
  size_t size() const { return count_; }

  // Before a folder: remembers the list as it is. Listings hand over their
  // records as they decode them, so a listing that fails part way has handed
  // over some; DropSinceMark then takes back every record added since Mark,
  // and their paths, as if the folder had never been listed.
  void Mark();
  // False when some of those records were written out already (a part
  // larger than the held bound): they stay, and the caller must Cut.
  bool DropSinceMark();
  // Ends the list after a listing failed that could not be taken back: the
  // artefact is named incomplete and every later call fails with `why`.
  void Cut(support::Error why);
  // After a folder listed whole: its records are kept for good and written
  // out, and the list is marked anew. Fails with the store's error; the artefact, when it exists,
  // is then named incomplete and every later call fails the same way.
  support::Status Keep();

  // Ends files.json (what was added since the last Keep is kept too):
  // stores null when no record was kept. Fails as Keep does.
  support::Status Finish();

  // The held bound for this list, in place of kFileListHeldBytes.
  void SetHeldBytesForTesting(size_t bytes) { held_bytes_ = bytes; }

 private:
  support::Status WritePending();
  support::Status Failed(support::Error error);

  acquisition::Store& store_;
  std::string name_;
  std::unique_ptr<acquisition::IncomingArtefact> artefact_;
  std::optional<support::Error> failure_;
  support::StringSet taken_;
  support::json::Writer json_;
  size_t count_ = 0;
  size_t written_count_ = 0;  // records already in the artefact
  support::StringSet::Mark taken_mark_;
  support::json::Writer::Mark json_mark_;
  size_t count_mark_ = 0;
  size_t held_bytes_ = kFileListHeldBytes;
  bool written_since_mark_ = false;
};

}  // namespace tarnwick::modules
