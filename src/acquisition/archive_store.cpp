#include "acquisition/archive_store.h"

#include <algorithm>
#include <filesystem>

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

Status CheckEntryName(std::string_view name) {
  if (auto safe = CheckArtefactName(name); !safe) return safe;
  return validateZipEntryName(name);
}

ArchiveStore::ArchiveStore(std::unique_ptr<EncryptedZipWriter> writer, const adb::Phone& phone,
                           std::string working_folder)
    : writer_(std::move(writer)), phone_(phone), working_folder_(std::move(working_folder)) {}

Status ArchiveStore::Save(std::string_view name, std::string_view text) {
  if (auto safe = CheckEntryName(name); !safe) return safe;
  Status saved = writer_->CreateFileFromString(name, text);
  if (saved) names_.insert(std::string(name));
  return saved;
}

Result<std::unique_ptr<IncomingArtefact>> ArchiveStore::Open(std::string_view name) {
  if (auto safe = CheckEntryName(name); !safe) return std::unexpected(safe.error());
  return std::make_unique<StreamEntry>(*this, *writer_, name, phone_, names_);
}

PhoneCopy ArchiveStore::CopyPhoneFile(const std::string& remote, std::string_view name,
                                      CopyProgress progress, const adb::ReadLimits& limits,
                                      std::string_view phone_sha256) {
  PhoneCopy copy;
  copy.how = "stream";
  if (auto safe = CheckEntryName(name); !safe) {
    // Refused before the phone is asked.
    copy.failed = PhoneCopy::Step::kName;
    copy.error = safe.error();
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
  if (auto safe = CheckEntryName(file.name); !safe) return std::unexpected(safe.error());
  const std::string outer = fmt::format("failed to stream {} to encrypted archive", file.what);
  StreamEntry entry(*this, *writer_, file.name, phone_, names_);
  support::console::TransferProgress progress(file.label, entry, file.waiting);
  const bool backup = file.kind == PhoneMadeFile::Kind::kBackup;
  // A backup comes as the phone makes it; a bugreport is made whole first.
  std::string made;
  if (!backup) {
    auto path = phone_.Streams().generateBugreport();
    if (!path) {
      Error inner = support::Wrap(path.error(), file.stream_context);
      return std::unexpected(support::Wrap(inner, outer));
    }
    made = *path;
    // The phone has made its file: from here on the entry stands for it,
    // also when the copy is cut before the first byte (it is then named as
    // incomplete).
    if (auto started = entry.Start(); !started) {
      phone_.Streams().cleanupDeviceFile(made);
      Error inner = support::Wrap(started.error(),
                                  fmt::format("failed to create zip entry for {}", file.what));
      return std::unexpected(support::Wrap(inner, outer));
    }
  }
  HeadWriter head(progress);
  Status streamed = backup ? phone_.Streams().BackupToWriter(file.backup_argument, head)
                           : phone_.Streams().BugreportFileToWriter(made, head);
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
  if (auto safe = CheckEntryName(name); !safe) return std::unexpected(safe.error());
  return names_.contains(name);
}

Status ArchiveStore::Remove(std::string_view name) {
  if (auto safe = CheckEntryName(name); !safe) return safe;
  return std::unexpected(
      support::Errorf("{} cannot be removed: archive entries are final", Quote(name)));
}

StoredTotals ArchiveStore::Stored() const {
  return {writer_->EntryCount(), writer_->ContentBytes()};
}

std::string ArchiveStore::CutOpenArtefact(std::string why) {
  const std::string open = writer_->OpenEntryName();
  if (!open.empty()) NoteCut(open, writer_->OpenEntryBytes(), std::move(why));
  return open;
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

Status ArchiveStore::CaptureLog() {
  auto close = log::Get().EnableWriterLog(log::DEBUG, log_);
  if (!close) {
    return std::unexpected(support::Wrap(close.error(), "failed to enable writer logging"));
  }
  close_log_ = std::move(*close);
  return {};
}

void ArchiveStore::BeginSeal() {
  log::Info("Finalizing encrypted acquisition...");
}

int ArchiveStore::Seal(const Ending& ending) {
  bool failed = ending.failed;
  BeforeFinishingStep("entries.sha256");
  // Digests of every entry so far, the counterpart of a folder's hashes.csv.
  if (auto digests = writer_->AddEntryDigests("entries.sha256"); !digests) {
    log::ErrorExc("Failed to store entry digests in encrypted archive", digests.error());
    failed = true;
  }
  BeforeFinishingStep("acquisition.json");
  if (!ending.description) {
    log::Error("Failed to marshal acquisition info for encrypted archive");
    failed = true;
  } else if (auto stored = writer_->CreateFileFromString("acquisition.json", *ending.description);
             !stored) {
    log::ErrorExc("Failed to store acquisition info in encrypted archive", stored.error());
    failed = true;
  }
  LogVerdict(ending);
  if (close_log_) {
    log::CloseFunc close = std::move(close_log_);
    close_log_ = nullptr;
    close();
  }
  BeforeFinishingStep("command.log");
  if (!log_.text().empty()) {
    if (auto stored = writer_->CreateFileFromString("command.log", log_.text()); !stored) {
      log::ErrorExc("Failed to add command.log to encrypted archive", stored.error());
      failed = true;
    }
  }
  // The record comes last: every step that could change how the run ends is behind it.
  BeforeFinishingStep("run.json");
  if (ending.record) {
    const RunEnd end{.exit_status = ExitStatus(ending.signal, false, failed),
                     .signal = ending.signal,
                     .cuts = Cuts(),
                     .other_files = std::nullopt,
                     .ended = std::chrono::system_clock::now()};
    auto text = ending.record(end);
    Status stored = text ? writer_->CreateFileFromString("run.json", *text)
                         : Status(std::unexpected(text.error()));
    if (!stored) {
      log::ErrorExc("Failed to store the record of the run in encrypted archive", stored.error());
      failed = true;
    }
  }
  BeforeFinishingStep("archive close");
  if (auto closed = writer_->Close(); !closed) {
    log::ErrorExc("Failed to close encrypted archive", closed.error());
    log::Logf(log::ERROR, {.label = log::ERROR},
              "The encrypted archive {} is incomplete: it holds only what was written before the "
              "failure",
              writer_->GetOutputPath());
    failed = true;
  }
  if (!working_folder_.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(working_folder_, ec)) {
      std::filesystem::remove_all(working_folder_, ec);
      if (ec) {
        log::ErrorExc("Failed to clean up temporary storage directory",
                      Error::FromErrorCode("remove " + working_folder_, ec));
      }
    }
  }
  return ExitStatus(ending.signal, false, failed);
}

}  // namespace tarnwick::acquisition
