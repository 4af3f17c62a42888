// Verification of an acquisition folder against its hashes.csv.
#include "acquisition/verify_folder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <unordered_set>

#include "acquisition/verify_records.h"
#include "support/base/fd.h"
#include "support/digest/sha256.h"
#include "support/paths/file_system.h"
#include "support/paths/walk.h"

namespace tarnwick::acquisition::verify_detail {
namespace {

using support::Fd;
using support::Result;
using support::paths::FileInfo;
using support::paths::FileType;
using support::paths::OpenFlags;
using support::paths::Visit;
using support::paths::WalkEntry;
using support::paths::WalkProblem;

// Each hashing thread has one buffer of this size and reuses it for all the files it takes.
constexpr size_t kReadBlockBytes = 256 << 10;
// Deeper than any acquisition; bounds the descriptors a hostile tree can hold open.
constexpr int kMaxDepth = 64;
constexpr unsigned kMaxHashThreads = 8;

// Maps a failure to open to a verdict. A path whose parent is not a folder counts as missing, just
// like an absent file, since nothing can exist under that name.
CheckedItem FromOpenError(std::string name, const support::Error& error) {
  CheckedItem item = Problem(std::move(name), Verdict::kOk, "");
  const support::ErrorKind kind = error.kind();
  if (kind == support::ErrorKind::kIsLink) {
    item.verdict = Verdict::kLink;
    item.detail = "symbolic link, not followed";
  } else if (kind == support::ErrorKind::kNotFound || kind == support::ErrorKind::kNotAFolder) {
    item.verdict = Verdict::kMissing;
    item.detail = "not in the folder";
  } else {
    item.verdict = Verdict::kUnreadable;
    item.detail = error.message();
  }
  return item;
}

// Opens `relative` below the folder `root`, segment by segment, refusing a
// link anywhere on the way; a FIFO put there does not stall the open.
Result<Fd> OpenBelow(int root, const std::string& relative) {
  // Owns the intermediate folder while `at` merely borrows its descriptor; `root` remains the
  // caller's.
  Fd folder;
  int at = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    // For "a/b.txt" the first round yields "a" and the second "b.txt". In the last round `slash`
    // is npos, and substr cuts the oversized length to the end of the string.
    const std::string segment = relative.substr(start, slash - start);
    if (slash == std::string::npos) {
      return support::paths::OpenAt(at, segment, OpenFlags::kNoFollow | OpenFlags::kNonBlocking,
                                    relative);
    }
    auto next =
        support::paths::OpenAt(at, segment, OpenFlags::kFolder | OpenFlags::kNoFollow, relative);
    if (!next) return next;
    // The previous folder may be released only now, because the next one was opened relative to
    // it.
    folder = std::move(*next);
    at = folder.get();
    start = slash + 1;
  }
}

bool IsRegular(int fd, const std::string& shown) {
  // Examines the open descriptor, not the path, so the answer holds for the very file that is read
  // next. A failed stat also counts as not regular.
  auto st = support::paths::StatFd(fd, shown);
  return st && st->type == FileType::kRegular;
}

Result<std::string> HashFd(int fd, const std::string& shown, std::span<char> buffer) {
  support::paths::AdviseSequential(fd);
  support::FdReader reader(fd, shown);
  return support::digest::HexDigestOf(reader, buffer);
}

// Hashes every listed file on a few threads; items[i] belongs to files[i].
std::vector<CheckedItem> HashListed(int root, const std::vector<ListedFile>& files) {
  // Sized in advance, so that each thread writes only its own elements and no lock is needed. It
  // also keeps the items in the manifest's order, whichever thread finishes first.
  std::vector<CheckedItem> items(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::unique_ptr<char[]> buffer(new char[kReadBlockBytes]);
    // The atomic increment hands each index to exactly one thread; a thread stops when it draws
    // one past the end.
    for (size_t i = next++; i < files.size(); i = next++) {
      const ListedFile& f = files[i];
      auto file = OpenBelow(root, f.name);
      if (!file) {
        items[i] = FromOpenError(f.name, file.error());
        items[i].expected = f.digest;
        continue;
      }
      // Checked before any read, because the open accepts FIFOs and devices, whose content might
      // never end.
      if (!IsRegular(file->get(), f.name)) {
        items[i] = Problem(f.name, Verdict::kUnsafe, "not a regular file; not read");
        items[i].expected = f.digest;
        continue;
      }
      auto digest = HashFd(file->get(), f.name, std::span(buffer.get(), kReadBlockBytes));
      // The verdict is still the default kOk and changes only if reading fails or the digests
      // differ.
      CheckedItem& item = items[i];
      item.name = f.name;
      item.expected = f.digest;
      if (!digest) {
        item.verdict = Verdict::kUnreadable;
        item.detail = digest.error().message();
        continue;
      }
      item.actual = *digest;
      if (item.actual != item.expected) {
        item.verdict = Verdict::kAltered;
        item.detail = "content differs from hashes.csv";
      }
    }
  };
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
  const unsigned threads =
      std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxHashThreads);
  std::vector<std::thread> pool;
  // The calling thread works too, so counting starts at 1: three files on eight cores give two
  // extra threads. With no files none is started, and work() returns at once.
  for (unsigned t = 1; t < std::min<size_t>(threads, files.size()); ++t) pool.emplace_back(work);
  work();
  // The threads refer to local variables of this function, so all must have finished before it
  // returns.
  for (std::thread& t : pool) t.join();
  return items;
}

// Reports, from a walk of the folder, what nothing lists.
class UnlistedWalk : public support::paths::WalkVisitor {
 public:
  // Keeps references only, so the sets, the cut list and the output must outlive the walk.
  UnlistedWalk(const std::unordered_set<std::string>& listed, const std::vector<CutEntry>& cuts,
               const std::unordered_set<std::string>& others, std::vector<CheckedItem>& out)
      : listed_(listed), cuts_(cuts), others_(others), out_(out) {}

  bool Select(const std::string& relative) override {
    // Compares the whole relative path, so only the two top-level records are exempt; a
    // "sub/hashes.csv" must be listed like any other file.
    return relative != "hashes.csv" && relative != "acquisition.json";
  }

  Visit Entry(const WalkEntry& entry) override {
    const std::string& path = entry.relative;
    const FileType type = entry.info.type;
    // An unlisted folder is no problem in itself. It gets an item only when run.json names it as
    // there before the run and the manifest does not list it.
    if (type == FileType::kFolder) {
      if (others_.contains(path) && !listed_.contains(path)) out_.push_back(NotOurs(path));
      return Visit::kContinue;
    }
    // A listed path already has its item, links and odd files included.
    if (listed_.contains(path)) return Visit::kContinue;
    // Whatever it is now: the run never vouched for its content.
    if (others_.contains(path)) {
      out_.push_back(NotOurs(path));
    } else if (type == FileType::kLink) {
      // The qualification is needed because this class has a member called Problem, which hides
      // the free function that builds an item.
      out_.push_back(verify_detail::Problem(path, Verdict::kLink,
                                            "symbolic link, not followed; not in hashes.csv"));
    } else if (type != FileType::kRegular) {
      out_.push_back(verify_detail::Problem(path, Verdict::kUnlisted,
                                            "not a regular file; not in hashes.csv"));
    } else if (auto cut = std::find_if(cuts_.begin(), cuts_.end(),
                                       [&](const CutEntry& c) { return c.name == path; });
               cut != cuts_.end()) {
      // Only a regular file gets this far: a link or a FIFO under a cut artefact's name has
      // already been reported as a problem. No digest is given, as the walk does not read content.
      out_.push_back(verify_detail::Problem(path, Verdict::kCut, CutDetail(*cut, "hashes.csv")));
    } else {
      out_.push_back(verify_detail::Problem(path, Verdict::kUnlisted, "not in hashes.csv"));
    }
    return Visit::kContinue;
  }

  // Counts as a problem, because unlisted files further down would otherwise go unnoticed.
  Visit TooDeep(const WalkEntry& entry) override {
    out_.push_back(verify_detail::Problem(entry.relative, Verdict::kUnreadable,
                                          "folders nested too deep; not walked"));
    return Visit::kContinue;
  }

  Visit Problem(WalkProblem problem, const std::string& shown,
                const support::Error& error) override {
    // An entry that could not be opened may be a link or may have vanished, which FromOpenError
    // tells apart; other walk failures are simply unreadable.
    if (problem == WalkProblem::kNotOpened) {
      out_.push_back(FromOpenError(shown, error));
    } else {
      out_.push_back(verify_detail::Problem(shown, Verdict::kUnreadable, error.message()));
    }
    return Visit::kContinue;
  }

 private:
  static CheckedItem NotOurs(const std::string& path) {
    return verify_detail::Problem(path, Verdict::kNotOurs, std::string(kNotOursDetail));
  }

  const std::unordered_set<std::string>& listed_;
  const std::vector<CutEntry>& cuts_;
  const std::unordered_set<std::string>& others_;
  std::vector<CheckedItem>& out_;
};

// Reads the top-level record `name`, no link followed, at most kMaxRecordBytes.
Result<std::string> ReadRecord(int root, const std::string& name) {
  auto file = OpenBelow(root, name);
  if (!file) return std::unexpected(file.error());
  auto st = support::paths::StatFd(file->get(), name);
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::kRegular) return support::Fail(name + ": not a regular file");
  // The size is checked before ReadAll, so an oversized record is refused without being loaded
  // into memory.
  if (st->size > kMaxRecordBytes) {
    return support::Fail(fmt::format("larger than {} bytes; not read", kMaxRecordBytes));
  }
  return support::ReadAll(file->get(), name);
}

}  // namespace

// The steps depend on each other: acquisition.json gives the prefix for parsing hashes.csv, its
// rows are hashed, and their names then tell the walk which files already have an item.
void VerifyFolder(const Fd& root_fd, std::string_view folder_name,
                  std::vector<CheckedItem>& items) {
  const int root = root_fd.get();
  // The record first: it says with which folder path the manifest was written.
  std::optional<std::string> storage_path;
  auto record = ReadRecord(root, "acquisition.json");
  if (!record) {
    items.push_back(FromOpenError("acquisition.json", record.error()));
  } else {
    items.push_back(CheckRecord(*record, folder_name, &storage_path));
  }
  // Without the record, the default folder path: the folder's own name.
  const std::string prefix =
      ManifestPrefix(storage_path ? *storage_path : std::string(folder_name));

  // Stays empty when the manifest cannot be read. Nothing is hashed then, and the walk reports the
  // folder's files as unlisted.
  Listing listing;
  auto manifest = ReadRecord(root, "hashes.csv");
  if (!manifest) {
    CheckedItem item = FromOpenError("hashes.csv", manifest.error());
    if (item.verdict == Verdict::kUnreadable) item.verdict = Verdict::kCorrupt;
    items.push_back(std::move(item));
  } else {
    listing = ParseManifest(*manifest, prefix);
  }
  std::vector<CheckedItem> hashed = HashListed(root, listing.files);
  std::unordered_set<std::string> listed;
  for (const ListedFile& f : listing.files) listed.insert(f.name);
  std::move(hashed.begin(), hashed.end(), std::back_inserter(items));
  std::move(listing.problems.begin(), listing.problems.end(), std::back_inserter(items));
  // The run's record names what it cut short and what a reused folder held
  // before; a run.json not listed is reported as unlisted like any other
  // file, and names nothing.
  std::vector<CutEntry> cuts;
  std::unordered_set<std::string> others;
  if (listed.contains("run.json")) {
    // If this read fails, both lists stay empty, and the files run.json would have named come out
    // as unlisted.
    if (auto run = ReadRecord(root, "run.json")) {
      cuts = CutEntries(*run);
      others = OtherPaths(*run);
    }
  }
  support::paths::WalkOptions options;
  options.max_depth = kMaxDepth;
  // Appends directly to `items`, so what the walk finds follows the results for the listed files.
  UnlistedWalk unlisted(listed, cuts, others, items);
  support::paths::Walk(root_fd, options, unlisted);
}

}  // namespace tarnwick::acquisition::verify_detail
