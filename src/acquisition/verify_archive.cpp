// Verification of an archive in one pass over its bytes: the file's digest
// for the sidecar, and, when the content can be read, every entry's digest.
#include "acquisition/verify_archive.h"

#include <map>
#include <memory>
#include <optional>

#include "acquisition/encrypted_zip_writer.h"
#include "acquisition/verify_records.h"
#include "support/age/decrypt_reader.h"
#include "support/base/fd.h"
#include "support/digest/sha256.h"
#include "support/paths/file_system.h"
#include "support/zip/zip_reader.h"

namespace tarnwick::acquisition::verify_detail {
namespace {

using support::Result;
using support::paths::OpenFlags;

// Unit of reading both for entry content and for the rest of the file. Content is hashed block by
// block, so memory use does not grow with the size of an entry.
constexpr size_t kReadBlockBytes = 256 << 10;

// HashingReader hashes and counts what it passes on.
class HashingReader final : public support::Reader {
 public:
  explicit HashingReader(support::Reader& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buffer) override {
    auto n = in_.Read(buffer);
    // Only the bytes really returned are hashed, not the whole buffer; an error or the end of the
    // input adds nothing. The digest therefore covers exactly what the consumer above was given.
    if (n && *n > 0) sha_.Update(std::string_view(buffer.data(), *n));
    return n;
  }
  std::uint64_t bytes() const { return sha_.bytes(); }
  Result<std::string> HexDigest() { return sha_.HexDigest(); }

 private:
  support::Reader& in_;
  support::digest::Sha256 sha_;
};

// One stored entry of the zip. `matched` is set when a listing's row claims the entry, or when its
// name is unsafe; what is still unmatched after all rows is examined as unlisted.
struct Entry {
  std::string name;
  std::string digest;
  bool folder = false;
  bool matched = false;
  bool unsafe = false;  // reported as such; a listing's row for it adds nothing
};

// What the content pass keeps: every entry's digest and the records' text.
struct Content {
  std::vector<Entry> entries;
  // Text of the first entry under each record name; a later entry of the same name is hashed but
  // its text is not kept. The transparent comparator allows lookups without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> records;
};

bool IsRecord(std::string_view name) {
  return name == "entries.sha256" || name == "hashes.csv" || name == "acquisition.json" ||
         name == "run.json";
}

// Reads the zip front to back and returns at the first error. `content` then holds only the
// entries finished before it, so a caller must not compare it with a listing unless the pass
// succeeded.
support::Status ReadContent(support::Reader& plain, Content& content) {
  support::zip::ZipReader zip(plain);
  std::unique_ptr<char[]> buffer(new char[kReadBlockBytes]);
  for (;;) {
    auto entry = zip.Next();
    if (!entry) return std::unexpected(entry.error());
    // Next has two layers of result: an error, handled above, and an empty value, which is the
    // regular end of the entries and the only successful way out.
    if (!*entry) return {};
    Entry e;
    e.name = (*entry)->name;
    e.folder = e.name.ends_with("/");
    const bool record = IsRecord(e.name) && !content.records.contains(e.name);
    std::string text;
    support::digest::Sha256 sha;
    for (;;) {
      auto n = zip.Read(std::span(buffer.get(), kReadBlockBytes));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      const std::string_view piece(buffer.get(), *n);
      // The digest is updated before the size limit on records is considered, so it covers the
      // whole entry even when its text is too large to keep.
      sha.Update(piece);
      if (record && text.size() + piece.size() <= kMaxRecordBytes) text.append(piece);
    }
    auto digest = sha.HexDigest();
    if (!digest) return std::unexpected(digest.error());
    e.digest = *digest;
    // The name is still needed as the key here, so `e` may only be moved into the list afterwards.
    if (record) content.records.emplace(e.name, std::move(text));
    content.entries.push_back(std::move(e));
  }
}

// The item for a failed content pass, saying how far it read.
CheckedItem StreamProblem(std::string name, const support::Error& error, std::uint64_t read,
                          std::uint64_t size) {
  // kOk is just a placeholder; each branch of the switch replaces it.
  CheckedItem item = Problem(std::move(name), Verdict::kOk, "");
  switch (error.kind()) {
    case support::ErrorKind::kTruncated:
      item.verdict = Verdict::kTruncated;
      break;
    case support::ErrorKind::kCorrupt:
      item.verdict = Verdict::kCorrupt;
      break;
    case support::ErrorKind::kWrongKey:
      item.verdict = Verdict::kWrongKey;
      break;
    default:
      item.verdict = Verdict::kUnreadable;
  }
  // `read` and `size` both count bytes of the archive file as stored, so for an encrypted archive
  // they measure the encrypted data, not the zip inside.
  item.detail = fmt::format("{} (read {} of {} bytes)", error.message(), read, size);
  return item;
}

// Compares the entries with a listing; `expected_unlisted` entries may lack a row.
void Compare(Content& content, Listing listing, std::string_view record,
             std::span<const std::string_view> expected_unlisted, const std::vector<CutEntry>& cuts,
             std::vector<CheckedItem>& items) {
  // The keys are views into the entries' names, so content.entries must not grow or be reordered
  // while this map is in use. It is a multimap because a zip may store one name several times.
  std::multimap<std::string_view, size_t> by_name;
  for (size_t i = 0; i < content.entries.size(); ++i) {
    by_name.emplace(content.entries[i].name, i);
  }
  for (ListedFile& f : listing.files) {
    CheckedItem item = Problem(f.name, Verdict::kOk, "");
    item.expected = f.digest;
    Entry* found = nullptr;
    auto [begin, end] = by_name.equal_range(f.name);
    for (auto it = begin; it != end; ++it) {
      Entry& e = content.entries[it->second];
      // Each row claims the first free entry of its name. With "a.txt" stored twice and listed
      // once, the first is compared and the second is left for the loop below, which reports it.
      // Unsafe entries are already marked as matched, so they are let through here explicitly;
      // otherwise their rows would come out as missing.
      if ((!e.matched || e.unsafe) && !e.folder) {
        found = &e;
        break;
      }
    }
    if (found != nullptr && found->unsafe) continue;
    if (found == nullptr) {
      item.verdict = Verdict::kMissing;
      item.detail = fmt::format("listed in {}, not in the archive", record);
    } else {
      found->matched = true;
      item.actual = found->digest;
      if (item.actual != item.expected) {
        item.verdict = Verdict::kAltered;
        item.detail = fmt::format("content differs from {}", record);
      }
    }
    items.push_back(std::move(item));
  }
  std::move(listing.problems.begin(), listing.problems.end(), std::back_inserter(items));
  // A copy, because names are struck off as they are used: one "command.log" may lack a row, but a
  // second one is reported as unlisted.
  std::vector<std::string_view> allowed(expected_unlisted.begin(), expected_unlisted.end());
  for (Entry& e : content.entries) {
    if (e.matched || e.folder) continue;
    auto it = std::find(allowed.begin(), allowed.end(), e.name);
    if (it != allowed.end()) {
      allowed.erase(it);  // once each
      continue;
    }
    if (auto cut = std::find_if(cuts.begin(), cuts.end(),
                                [&](const CutEntry& c) { return c.name == e.name; });
        cut != cuts.end()) {
      // Reached only when no row claimed the entry, so an artefact that is both listed and named
      // as cut short is judged by its digest.
      items.push_back(Problem(e.name, Verdict::kCut, CutDetail(*cut, record), e.digest));
      continue;
    }
    items.push_back(
        Problem(e.name, Verdict::kUnlisted, fmt::format("not in {}", record), e.digest));
  }
}

// The archive's UUID as its file name gives it.
std::string NameUuid(std::string_view file_name) {
  // "1234.zip.age" and "1234.zip" both give "1234"; a name with neither ending is returned whole.
  for (std::string_view suffix : {".zip.age", ".zip"}) {
    if (file_name.ends_with(suffix))
      return std::string(file_name.substr(0, file_name.size() - suffix.size()));
  }
  return std::string(file_name);
}

// Turns a complete content pass into items. Unsafe names must be marked first, because Compare
// relies on both flags to report such an entry once, and acquisition.json must be checked before a
// manifest is parsed, because it may supply the path prefix.
void CheckEntries(Content& content, std::string_view file_name, std::vector<CheckedItem>& items) {
  // Names that would land outside the folder when extracted are reported
  // and never taken for an artefact.
  for (Entry& e : content.entries) {
    if (auto s = validateZipEntryName(e.name); !s) {
      // Marking it as matched keeps the entry out of the unlisted check in Compare, so it does not
      // get a second item.
      e.matched = true;
      e.unsafe = true;
      items.push_back(
          Problem(e.name, Verdict::kUnsafe, "unsafe entry name: " + s.error().message(), e.digest));
    }
  }
  std::optional<std::string> storage_path;
  const std::string uuid = NameUuid(file_name);
  auto record = content.records.find("acquisition.json");
  if (record == content.records.end()) {
    items.push_back(Problem("acquisition.json", Verdict::kMissing, "not in the archive"));
  } else {
    items.push_back(CheckRecord(record->second, uuid, &storage_path));
  }
  const bool has_log = std::any_of(content.entries.begin(), content.entries.end(),
                                   [](const Entry& e) { return e.name == "command.log"; });
  if (!has_log) {
    items.push_back(Problem("command.log", Verdict::kMissing, "not in the archive"));
  }
  std::vector<CutEntry> cuts;
  if (auto run = content.records.find("run.json"); run != content.records.end()) {
    cuts = CutEntries(run->second);
  }
  // entries.sha256 takes precedence: when an archive holds both listings, hashes.csv is treated as
  // an ordinary entry that needs a row of its own.
  if (auto sums = content.records.find("entries.sha256"); sums != content.records.end()) {
    // Written after every other artefact; the run's records and log follow it.
    constexpr std::string_view kAfter[] = {"entries.sha256", "acquisition.json", "command.log",
                                           "run.json"};
    Compare(content, ParseSums(sums->second), "entries.sha256", kAfter, cuts, items);
  } else if (auto csv = content.records.find("hashes.csv"); csv != content.records.end()) {
    // An archived folder: its manifest lists the files by the folder's path.
    constexpr std::string_view kRecords[] = {"hashes.csv", "acquisition.json"};
    Compare(content,
            ParseManifest(csv->second, ManifestPrefix(storage_path ? *storage_path : uuid)),
            "hashes.csv", kRecords, cuts, items);
  } else {
    // Without a listing no entry can be compared, so this item alone keeps such an archive from
    // passing as verified.
    items.push_back(Problem("entries.sha256", Verdict::kMissing,
                            "the archive holds neither entries.sha256 nor hashes.csv"));
  }
}

// The digest the sidecar states, or its item when it cannot be used.
std::optional<std::string> ReadSidecar(const std::string& path, std::string_view shown,
                                       Encrypted encrypted, std::vector<CheckedItem>& items) {
  // Non-blocking, so that a FIFO under the sidecar's name cannot stall the open.
  auto file = support::paths::Open(path, OpenFlags::kNoFollow | OpenFlags::kNonBlocking);
  if (!file) {
    const support::ErrorKind kind = file.error().kind();
    const bool absent = kind == support::ErrorKind::kNotFound;
    // A clear zip may come without a sidecar, and then gets no item for it. For an encrypted
    // archive the same absence is a problem.
    if (absent && encrypted == Encrypted::kNo) return std::nullopt;
    items.push_back(
        Problem(std::string(shown),
                absent                                ? Verdict::kMissing
                : kind == support::ErrorKind::kIsLink ? Verdict::kLink
                                                      : Verdict::kUnreadable,
                absent ? "the archive's digest file is not beside it" : file.error().message()));
    return std::nullopt;
  }
  std::array<char, 4096> buffer;
  auto n = support::ReadSome(file->get(), buffer, path);
  Listing sums = ParseSums(n ? std::string_view(buffer.data(), *n) : std::string_view());
  // After a failed read the parser was given empty text, so `n` is looked at again to tell an
  // unreadable sidecar from a malformed one. Two valid lines are refused as well, since it would
  // be unclear which digest is meant.
  if (!n || sums.files.size() != 1 || !sums.problems.empty()) {
    items.push_back(Problem(std::string(shown), n ? Verdict::kCorrupt : Verdict::kUnreadable,
                            n ? "not one sha256sum line" : n.error().message()));
    return std::nullopt;
  }
  return sums.files.front().digest;
}

// Whether a plaintext ends like a whole zip: with an end record (the tool
// writes no archive comment).
bool EndsWithEndRecord(std::string_view tail) {
  constexpr size_t kEndRecordBytes = 22;
  // The 22 bytes are the fixed part of a zip end record, which begins with its signature. For a
  // tail of 100 bytes, the four bytes at offset 78 are compared.
  return tail.size() >= kEndRecordBytes &&
         tail.substr(tail.size() - kEndRecordBytes, 4) == std::string_view("PK\5\6", 4);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// One pass serves two purposes: the content check pulls the file through a hashing reader, and
// whatever it leaves unread is drained afterwards. Items come in a fixed order: sidecar, content
// failure, file digest, entries.
bool VerifyArchive(int fd, const std::string& path, Encrypted encrypted,
                   std::span<const support::age::X25519Identity> identities,
                   std::vector<CheckedItem>& items) {
  const std::string file_name = BaseName(path);
  const std::optional<std::string> stated =
      ReadSidecar(path + ".sha256", file_name + ".sha256", encrypted, items);
  auto st = support::paths::StatFd(fd, path);
  // Used only in the text of a content failure, so a failed stat shows 0 there and does not stop
  // the verification.
  const std::uint64_t size = st ? st->size : 0;

  support::paths::AdviseSequential(fd);
  support::FdReader file(fd, path);
  // The hash sits directly on the file, below any decryption, because the sidecar states the
  // digest of the stored bytes.
  HashingReader hashed(file);
  const bool read_content = encrypted == Encrypted::kNo || !identities.empty();
  Content content;
  support::Status pass;
  if (read_content) {
    std::unique_ptr<support::age::DecryptReader> decrypt;
    support::Reader* plain = &hashed;
    if (encrypted == Encrypted::kYes) {
      auto started = support::age::DecryptReader::Start(hashed, identities, EndsWithEndRecord);
      if (started) {
        decrypt = std::move(*started);
        plain = decrypt.get();
      } else {
        // The failure is kept in `pass`, which skips ReadContent and is reported below like a
        // failure in the middle of the stream.
        pass = std::unexpected(started.error());
      }
    }
    if (pass) pass = ReadContent(*plain, content);
    // Must come before the draining loop: hashed.bytes() still shows how far the content pass
    // came, whereas afterwards it would count the rest of the file too.
    if (!pass) items.push_back(StreamProblem(file_name, pass.error(), hashed.bytes(), size));
  }
  // The rest of the file, for its digest.
  std::unique_ptr<char[]> buffer(new char[kReadBlockBytes]);
  support::Status drained;
  for (;;) {
    // Runs after a failed content pass too, so that the sidecar comparison still covers the
    // complete file. The blocks are discarded; reading them through `hashed` is what counts.
    auto n = hashed.Read(std::span(buffer.get(), kReadBlockBytes));
    if (!n) {
      drained = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
  }
  if (stated) {
    CheckedItem item = Problem(file_name, Verdict::kOk, "");
    item.expected = *stated;
    auto digest = hashed.HexDigest();
    // A digest over a partly read file would look like altered content, so a read error is
    // reported as unreadable instead.
    if (!drained || !digest) {
      item.verdict = Verdict::kUnreadable;
      item.detail = (!drained ? drained.error() : digest.error()).message();
    } else {
      item.actual = *digest;
      if (item.actual != item.expected) {
        item.verdict = Verdict::kAltered;
        item.detail = "the file differs from its digest in " + file_name + ".sha256";
      }
    }
    items.push_back(std::move(item));
  }
  // Entries are compared only after a complete pass; otherwise everything behind the point of
  // failure would be reported as missing.
  if (read_content && pass) CheckEntries(content, file_name, items);
  return read_content;
}

}  // namespace tarnwick::acquisition::verify_detail
