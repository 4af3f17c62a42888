// EncryptedZipWriter: key loading, entry checks and the three-layer teardown.
#include "acquisition/encrypted_zip_writer.h"

#include "acquisition/public_key.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "support/age/recipient.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/base/write_file.h"
#include "support/paths/file_system.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

using support::Errorf;
using support::Quote;
using support::Status;

namespace {

constexpr support::FileMode kOutputFileMode = 0600;
constexpr size_t kCopyBufferBytes = 128 * 1024;
// The stages between the zip writer and the file hold at most six blocks
// each: with the deflate chunks in flight that is what the file's reserve
// must take after a refusal (ArchiveFile::kDefaultReserveBytes).
constexpr size_t kFileStageBlockBytes = 256 * 1024;

std::int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status validateZipEntryName(std::string_view name) {
  if (name.empty()) return support::Fail("file name cannot be empty");
  auto unsafe = [&] { return std::unexpected(Errorf("unsafe zip entry name: {}", Quote(name))); };
  // The ".." check below splits on "/" only, so a name such as "a\..\b" would pass it, yet some
  // unzip tools treat the backslash as a separator.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return unsafe();
  }
  if (name.front() == '/') return unsafe();
  // Only the first segment can hold a drive prefix: "C:/x" yields "C:" and is refused, while
  // "logs/C:" passes. Without a slash, the whole name is the first segment.
  std::string_view first = name.substr(0, name.find('/'));
  if (first.size() >= 2 && first[1] == ':') return unsafe();
  // Whole segments are compared, so "a..b" passes, while "a/../b" is refused although it would
  // clean to a harmless "b".
  for (std::string_view segment : support::Split(name, "/")) {
    if (segment == "..") return unsafe();
  }
  if (support::paths::Clean(name) == ".") return unsafe();
  return {};
}

support::Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(std::string_view uuid) {
  return NewEncryptedZipWriter(uuid, support::paths::ExecutableDirectory());
}

support::Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(
    std::string_view uuid, const std::string& program_directory) {
  return NewEncryptedZipWriter(uuid, program_directory, program_directory);
}

support::Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(
    std::string_view uuid, const std::string& program_directory,
    const std::string& output_directory) {
  const std::string key_path = KeyFilePath(program_directory);
  if (KeyFileMissing(key_path)) {
    return support::Fail("key.txt not found, encrypted streaming not available");
  }
  log::Info("Found age public key, using encrypted streaming mode.");

  auto recipients = LoadPublicKeys(key_path);
  if (!recipients) {
    // Said at once, since the run goes on in the clear: the investigator who
    // put a key there expects an encrypted result.
    log::Logf(log::WARNING, {.label = log::WARNING},
              "key.txt holds no usable age public key ({}); the acquisition will not be "
              "encrypted.",
              recipients.error());
    return std::unexpected(recipients.error());
  }

  std::unique_ptr<EncryptedZipWriter> writer(new EncryptedZipWriter());
  writer->output_path_ = support::paths::Join(output_directory, fmt::format("{}.zip.age", uuid));
  auto file = HostFile::Create(writer->output_path_, kOutputFileMode);
  if (!file) return std::unexpected(support::Wrap(file.error(), "failed to create output file"));
  writer->file_ = std::make_unique<ArchiveFile>(std::move(*file), writer->output_path_);
  writer->file_sink_.file = writer->file_.get();
  writer->entry_.file = &writer->file_sink_;

  writer->file_stage_ = std::make_unique<support::StageWriter>(writer->file_sink_, "archive-write",
                                                               kFileStageBlockBytes);
  writer->file_digest_ =
      std::make_unique<support::digest::StagedSha256Writer>(*writer->file_stage_);
  auto enc = support::age::EncryptWriter::Start(*writer->file_digest_, *recipients);
  if (enc) {
    if (auto s = writer->file_stage_->Flush(); !s) enc = std::unexpected(s.error());
  }
  if (!enc) {
    (void)writer->file_->Close();
    (void)support::paths::Remove(writer->output_path_);
    return std::unexpected(support::Wrap(enc.error(), "failed to create encrypted writer"));
  }
  writer->enc_writer_ = std::move(*enc);
  writer->enc_stage_ = std::make_unique<support::StageWriter>(*writer->enc_writer_, "archive-age",
                                                              kFileStageBlockBytes);
  writer->zip_writer_ = std::make_unique<support::zip::ZipWriter>(*writer->enc_stage_);
  writer->digest_stage_ =
      std::make_unique<support::StageWriter>(writer->digest_sink_, "entry-sha256");
  writer->entry_.digest = writer->digest_stage_.get();

  log::Infof("Started encrypted streaming to {}", writer->output_path_);
  return writer;
}

// Members are destroyed in reverse order of declaration, so each layer goes before the one it
// writes to. Reordering those fields in the header would break this.
EncryptedZipWriter::~EncryptedZipWriter() = default;

void EncryptedZipWriter::DrainToFile() {
  // A failure here is the file's own and is seen through it.
  (void)enc_stage_->Flush();
  (void)file_stage_->Flush();
}

void EncryptedZipWriter::BeginFinishing() {
  finishing_ = true;
  DrainToFile();
  file_->Finishing();
}

support::Status EncryptedZipWriter::FileSink::Write(std::string_view data) {
  support::Status s = file->Write(data);
  std::optional<support::Error> refused = file->Failure();
  std::lock_guard lock(mu_);
  refused_ = std::move(refused);
  return s;
}

std::optional<support::Error> EncryptedZipWriter::FileSink::Recheck() {
  std::optional<support::Error> refused = file->Failure();
  std::lock_guard lock(mu_);
  refused_ = refused;
  return refused;
}

std::optional<support::Error> EncryptedZipWriter::FileSink::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

Status EncryptedZipWriter::checkClosed() const {
  if (closed_) return support::Fail("encrypted zip writer is closed");
  return {};
}

support::Status EncryptedZipWriter::EntrySink::Write(std::string_view data) {
  support::Status s = sink->Write(data);
  if (s) s = digest->Write(data);
  // The bytes were taken, but are not in the file: the caller must not take
  // the entry as written.
  if (s) {
    if (auto refused = file->Refused()) s = std::unexpected(*refused);
  }
  if (s) {
    bytes.fetch_add(data.size(), std::memory_order_relaxed);
  } else {
    if (!failed) failure = s.error().message();
    failed = true;
  }
  return s;
}

Status EncryptedZipWriter::FinishEntryDigest() {
  if (entry_name_.empty()) return {};
  (void)digest_stage_->Flush();  // the digest sink cannot fail
  auto hex = digest_sink_.sha.HexDigest();
  std::string name = std::exchange(entry_name_, {});
  entry_.sink = nullptr;
  const bool failed = std::exchange(entry_.failed, false);
  std::string failure = std::exchange(entry_.failure, {});
  if (failed) {
    refused_entries_.push_back({name, entry_.bytes - entry_start_bytes_, std::move(failure)});
  }
  if (!hex) return std::unexpected(hex.error());
  if (!name.ends_with('/') && !failed) entry_digests_.push_back({std::move(name), std::move(*hex)});
  return {};
}

support::Result<support::Writer*> EncryptedZipWriter::CreateFile(std::string_view name) {
  if (auto s = checkClosed(); !s) return std::unexpected(s.error());
  if (auto s = validateZipEntryName(name); !s) return std::unexpected(s.error());
  EndEntryStage();
  if (!finishing_) {
    DrainToFile();
    if (auto refused = file_sink_.Recheck()) return std::unexpected(*refused);
  }
  // Starting an entry ends the open one, whose last compressed bytes the
  // zip writer may only now hand to the file.
  auto sink = zip_writer_->CreateEntry(
      support::zip::StreamingEntryHeader(std::string(name), NowUnixSeconds()));
  DrainToFile();
  std::optional<support::Error> refused = file_sink_.Recheck();
  if (refused && !entry_name_.empty() && !entry_.failed) {
    entry_.failed = true;
    entry_.failure = refused->message();
    log::Logf(log::WARNING, {.label = log::WARNING}, "The archive entry {} was cut short: {}",
              Quote(entry_name_), *refused);
  }
  if (auto s = FinishEntryDigest(); !s) return std::unexpected(s.error());
  if (!sink) return std::unexpected(sink.error());
  entry_.sink = *sink;
  entry_name_ = std::string(name);
  entry_start_bytes_ = entry_.bytes;
  ++entry_count_;
  if (refused) {
    entry_.failed = true;
    entry_.failure = refused->message();
    return std::unexpected(*refused);
  }
  // The caller's thread only hands the bytes over: it goes back to reading
  // its source while this entry's thread compresses and digests them.
  entry_stage_ = std::make_unique<support::StageWriter>(entry_, "archive-entry");
  return entry_stage_.get();
}

void EncryptedZipWriter::EndEntryStage() {
  if (!entry_stage_) return;
  // A failure here was the entry sink's, which has marked the entry failed.
  (void)entry_stage_->Flush();
  entry_stage_.reset();
}

Status EncryptedZipWriter::AddEntryDigests(std::string_view name) {
  if (auto s = checkClosed(); !s) return s;
  EndEntryStage();
  BeginFinishing();
  if (auto s = FinishEntryDigest(); !s) return s;
  std::string lines;
  for (const EntryDigest& d : entry_digests_) {
    if (std::find(left_out_.begin(), left_out_.end(), d.name) != left_out_.end()) continue;
    lines += support::digest::SumLine(d.hex, d.name);
  }
  return CreateFileFromString(name, lines);
}

void EncryptedZipWriter::LeaveOutOfDigests(std::string_view name) {
  left_out_.emplace_back(name);
}

support::Result<std::string> WriteDigestFile(const std::string& archive_path,
                                             std::string_view hex_digest) {
  const std::string path = archive_path + ".sha256";
  // The line names the file without its folder, so it can be checked wherever both files lie
  // together: "/out/a.zip.age" gives "a.zip.age".
  const size_t slash = archive_path.rfind('/');
  const std::string_view file_name = slash == std::string::npos
                                         ? std::string_view(archive_path)
                                         : std::string_view(archive_path).substr(slash + 1);
  // What was written stays even when cut short, as the archive it names does.
  auto written = support::WriteFile(path, support::digest::SumLine(hex_digest, file_name),
                                    support::Sync::kYes, support::OnFailure::kKeep, 0644);
  if (!written) return std::unexpected(std::move(written.error().error));
  return path;
}

Status EncryptedZipWriter::CreateFileFromReader(std::string_view name, support::Reader& source) {
  auto sink = CreateFile(name);
  if (!sink) return std::unexpected(support::Wrap(sink.error(), "failed to create file in zip"));
  std::vector<char> buffer(kCopyBufferBytes);
  support::Status copied = support::Copy(source, **sink, buffer);
  // What the entry's thread still holds must reach the archive before the copy counts.
  if (copied && entry_stage_) copied = entry_stage_->Flush();
  if (!copied) {
    return std::unexpected(support::Wrap(copied.error(), "failed to copy data to zip file"));
  }
  return {};
}

Status EncryptedZipWriter::CreateFileFromString(std::string_view name, std::string_view text) {
  support::StringReader reader(text);
  return CreateFileFromReader(name, reader);
}

Status EncryptedZipWriter::CreateFileFromBytes(std::string_view name,
                                               std::span<const std::byte> bytes) {
  support::StringReader reader(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return CreateFileFromReader(name, reader);
}

Status EncryptedZipWriter::CreateFileFromPath(std::string_view name, const std::string& path) {
  auto file = HostFile::OpenRead(path);
  if (!file) {
    return std::unexpected(
        support::Wrap(file.error(), fmt::format("failed to open source file {}", Quote(path))));
  }
  Status result = CreateFileFromReader(name, **file);
  (void)(*file)->Close();
  return result;
}

Status EncryptedZipWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  EndEntryStage();
  BeginFinishing();
  std::optional<support::Error> first;
  support::Status zipped = zip_writer_->Close();
  if (zipped) zipped = enc_stage_->Flush();
  if (!zipped) first = support::Wrap(zipped.error(), "failed to close zip writer");
  support::Status sealed = enc_writer_->Close();
  if (sealed) sealed = file_stage_->Flush();
  if (!sealed && !first) first = support::Wrap(sealed.error(), "failed to close encryption writer");
  if (auto s = file_->Close(); !s && !first) {
    first = support::Wrap(s.error(), "failed to close output file");
  }
  // Nothing is written any more: end the stages' threads now.
  entry_.digest = nullptr;
  digest_stage_.reset();
  zip_writer_.reset();
  enc_stage_.reset();
  enc_writer_.reset();
  auto hex = file_digest_->HexDigest();
  file_digest_.reset();
  file_stage_.reset();
  if (first) return std::unexpected(*first);
  log::Infof("Encrypted archive created successfully at {}", output_path_);
  // The digest file is a convenience beside the archive, which is whole
  // now: failing to write it is reported, and changes nothing stored.
  if (hex) log::Infof("SHA-256 of {}: {}", output_path_, *hex);
  auto sidecar = hex ? WriteDigestFile(output_path_, *hex)
                     : support::Result<std::string>(std::unexpected(hex.error()));
  if (!sidecar) {
    log::ErrorExc("Failed to write the SHA-256 of the encrypted acquisition", sidecar.error());
  }
  return {};
}

}  // namespace tarnwick::acquisition
