#include "acquisition/archive_store.h"

#include <algorithm>

#include "adb/phone.h"
#include "log/logger.h"
#include "support/base/quote.h"
#include "support/console/progress.h"
#include "support/digest/sha256.h"

namespace tarnwick::acquisition {

using support::Error;
using support::Quote;
using support::Result;
using support::Status;

namespace {

// The entry of a phone stream, started by the first bytes that arrive (or
// by Finish): a phone that fails before it sends anything (gone, refusing,
// a failed bugreportz) leaves no empty entry, which would read as an
// artefact that was collected and happened to be empty.
class StreamEntry final : public IncomingArtefact {
 public:
  StreamEntry(ArchiveStore& store, EncryptedZipWriter& writer, std::string_view name,
              const adb::Phone& phone, std::set<std::string, std::less<>>& names)
      : store_(store), writer_(writer), name_(name), phone_(phone), names_(names) {}

  Status Write(std::string_view data) override {
    if (data.empty()) return {};
    if (auto started = Start(); !started) return started;
    Status written = sink_->Write(data);
    if (!written) {
      sink_failed_ = true;
    } else {
      bytes_ += data.size();
    }
    return written;
  }

  Status Start() override {
    if (sink_ != nullptr) return {};
    if (create_error_) return std::unexpected(*create_error_);
    auto entry = writer_.CreateFile(name_);
    if (!entry) {
      create_error_ = entry.error();
      return std::unexpected(entry.error());
    }
    names_.insert(name_);
    sink_ = *entry;
    return {};
  }

  Status Finish() override { return Start(); }

  // An archive that refused the bytes, and an interrupted run, name the
  // entry themselves.
  bool ReportCut() override {
    if (sink_ == nullptr) return false;
    store_.NoteCut(name_, bytes_, "");
    if (sink_failed_ || phone_.Adb().Interrupted()) return true;
    log::Warningf("{} was being written when its copy failed and is incomplete", Quote(name_));
    return true;
  }

  const std::string& name() const { return name_; }

  const std::optional<Error>& CreateError() const override { return create_error_; }

 private:
  ArchiveStore& store_;
  EncryptedZipWriter& writer_;
  std::string name_;
  const adb::Phone& phone_;
  std::set<std::string, std::less<>>& names_;
  support::Writer* sink_ = nullptr;
  bool sink_failed_ = false;
  std::uint64_t bytes_ = 0;
  std::optional<Error> create_error_;
};

// Passes everything on and keeps the first bytes and the count.
class HeadWriter final : public support::Writer {
 public:
  explicit HeadWriter(support::Writer& next) : next_(next) {}
  Status Write(std::string_view data) override {
    if (auto written = next_.Write(data); !written) return written;
    if (taken_.head.size() < kTakenHeadBytes) {
      taken_.head.append(data.substr(0, kTakenHeadBytes - taken_.head.size()));
    }
    taken_.size += data.size();
    return {};
  }
  TakenFile Take() { return std::move(taken_); }

 private:
  support::Writer& next_;
  TakenFile taken_;
};

}  // namespace

ArchiveStore::ArchiveStore(std::unique_ptr<EncryptedZipWriter> writer, const adb::Phone& phone)
    : writer_(std::move(writer)), phone_(phone) {}

Status ArchiveStore::Save(std::string_view name, std::string_view text) {
  if (name.empty()) return support::Fail("filename cannot be empty");
  Status saved = writer_->CreateFileFromString(name, text);
  if (saved) names_.insert(std::string(name));
  return saved;
}

Result<std::unique_ptr<IncomingArtefact>> ArchiveStore::Open(std::string_view name) {
  if (auto named = validateZipEntryName(name); !named) return std::unexpected(named.error());
  return std::make_unique<StreamEntry>(*this, *writer_, name, phone_, names_);
}

PhoneCopy ArchiveStore::CopyPhoneFile(const std::string& remote, std::string_view name,
                                      CopyProgress progress, const adb::ReadLimits& limits,
                                      std::string_view phone_sha256) {
  PhoneCopy copy;
  if (auto named = validateZipEntryName(name); !named) {
    // Refused before the phone is asked.
    copy.failed = PhoneCopy::Step::kName;
    copy.error = named.error();
    return copy;
  }
  StreamEntry entry(*this, *writer_, name, phone_, names_);
  // What the entry took, digested on its way, to be held against the phone's own digest.
  support::digest::Sha256Writer digesting(entry);
  Status copied = [&] {
    if (progress == CopyProgress::kQuiet) {
      return phone_.Streams().PullToWriter(remote, digesting, limits);
    }
    support::console::TransferProgress shown{std::string(name), digesting};
    return phone_.Streams().PullToWriter(remote, shown, limits);
  }();
  if (copied && !phone_sha256.empty()) {
    copied = MatchesPhoneDigest(digesting.HexDigest(), digesting.bytes(), phone_sha256);
  }
  // An empty file gets its empty entry once the copy succeeded.
  if (copied) copied = entry.Finish();
  if (const auto& refused = entry.CreateError()) {
    copy.failed = PhoneCopy::Step::kPlace;
    copy.error = *refused;
    return copy;
  }
  if (!copied) {
    copy.failed = PhoneCopy::Step::kCopy;
    copy.error = copied.error();
    copy.incomplete = entry.ReportCut();
    if (copy.incomplete) NoteCut(name, 0, copied.error().message());
  }
  return copy;
}

Result<TakenFile> ArchiveStore::TakePhoneMadeFile(const PhoneMadeFile& file) {
  const std::string outer = fmt::format("failed to stream {} to encrypted archive", file.what);
  StreamEntry entry(*this, *writer_, file.name, phone_, names_);
  support::console::TransferProgress progress(file.label, entry, file.waiting);
  std::string made;
  if (file.make) {
    auto path = file.make();
    if (!path) {
      Error inner = support::Wrap(path.error(), file.stream_context);
      return std::unexpected(support::Wrap(inner, outer));
    }
    made = *path;
    // The phone has made its file: from here on the entry stands for it,
    // also when the copy is cut before the first byte (it is then named as
    // incomplete).
    if (auto started = entry.Start(); !started) {
      if (file.discard) file.discard(made);
      Error inner = support::Wrap(started.error(),
                                  fmt::format("failed to create zip entry for {}", file.what));
      return std::unexpected(support::Wrap(inner, outer));
    }
  }
  HeadWriter head(progress);
  Status streamed = file.send(made, head);
  progress.Finish();
  if (streamed) streamed = entry.Finish();
  if (const auto& refused = entry.CreateError()) {
    Error inner =
        support::Wrap(*refused, fmt::format("failed to create zip entry for {}", file.what));
    return std::unexpected(support::Wrap(inner, outer));
  }
  if (!streamed) {
    if (entry.ReportCut()) NoteCut(file.name, 0, streamed.error().message());
    Error inner = support::Wrap(streamed.error(), file.stream_context);
    return std::unexpected(support::Wrap(inner, outer));
  }
  return head.Take();
}

Result<bool> ArchiveStore::Holds(std::string_view name) const {
  return names_.contains(name);
}

Status ArchiveStore::Remove(std::string_view name) {
  return std::unexpected(
      support::Errorf("{} cannot be removed: archive entries are final", Quote(name)));
}

StoredTotals ArchiveStore::Stored() const {
  return {writer_->EntryCount(), writer_->ContentBytes()};
}

std::string ArchiveStore::OpenArtefact() const {
  return writer_->OpenEntryName();
}

void ArchiveStore::NoteOpenArtefactCut(std::string why) {
  const std::string open = writer_->OpenEntryName();
  if (!open.empty()) NoteCut(open, writer_->OpenEntryBytes(), std::move(why));
}

std::vector<CutArtefact> ArchiveStore::Cuts() const {
  std::vector<CutArtefact> cuts = Store::Cuts();
  // The archive file refused bytes of these; they have no digest line already.
  for (const EncryptedZipWriter::RefusedEntry& refused : writer_->RefusedEntries()) {
    const bool known = std::any_of(
        cuts.begin(), cuts.end(), [&](const CutArtefact& cut) { return cut.name == refused.name; });
    if (!known) cuts.push_back({refused.name, refused.bytes, refused.why});
  }
  return cuts;
}

}  // namespace tarnwick::acquisition
