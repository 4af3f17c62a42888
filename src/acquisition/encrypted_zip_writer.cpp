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

// The archive is readable and writable by its owner alone; the digest file beside it gets 0644.
constexpr support::FileMode kOutputFileMode = 0600;
constexpr size_t kCopyBufferBytes = 128 * 1024;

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

// The key is loaded before anything is created, so a missing or unusable key leaves no output
// file. The layers are then built from the file inwards, because each one takes the layer it
// writes to as its destination.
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

  // The constructor is private, which rules out std::make_unique; this function is a friend.
  std::unique_ptr<EncryptedZipWriter> writer(new EncryptedZipWriter());
  writer->output_path_ = support::paths::Join(output_directory, fmt::format("{}.zip.age", uuid));
  auto file = HostFile::Create(writer->output_path_, kOutputFileMode);
  if (!file) return std::unexpected(support::Wrap(file.error(), "failed to create output file"));
  writer->file_ = std::make_unique<ArchiveFile>(std::move(*file), writer->output_path_);
  // A borrowed pointer: file_ keeps ownership, and the sink asks it after a write whether the file
  // has refused bytes.
  writer->entry_.file = writer->file_.get();

  // Sitting between the age stream and the file, this hashes the encrypted bytes, so the archive
  // can be checked without a key.
  writer->file_digest_ = std::make_unique<support::digest::Sha256Writer>(*writer->file_);
  auto enc = support::age::EncryptWriter::Start(*writer->file_digest_, *recipients);
  // The output file exists by now, so it is closed and deleted here. Both results are dropped in
  // favour of the error that caused this.
  if (!enc) {
    (void)writer->file_->Close();
    (void)support::paths::Remove(writer->output_path_);
    return std::unexpected(support::Wrap(enc.error(), "failed to create encrypted writer"));
  }
  writer->enc_writer_ = std::move(*enc);
  writer->zip_writer_ = std::make_unique<support::zip::ZipWriter>(*writer->enc_writer_);

  log::Infof("Started encrypted streaming to {}", writer->output_path_);
  return writer;
}

// Members are destroyed in reverse order of declaration, so each layer goes before the one it
// writes to. Reordering those fields in the header would break this.
EncryptedZipWriter::~EncryptedZipWriter() = default;

// Never undone, and reached twice when AddEntryDigests is followed by Close. Once finishing_ is
// set, CreateFile no longer turns an entry away up front because of an earlier refusal.
void EncryptedZipWriter::BeginFinishing() {
  finishing_ = true;
  file_->Finishing();
}

Status EncryptedZipWriter::checkClosed() const {
  if (closed_) return support::Fail("encrypted zip writer is closed");
  return {};
}

support::Status EncryptedZipWriter::EntrySink::Write(std::string_view data) {
  support::Status s = sink->Write(data);
  if (s) sha.Update(data);
  // The bytes were taken, but are not in the file: the caller must not take
  // the entry as written.
  if (s) {
    // The layers in between buffer, so the zip writer can report success although the file has
    // refused bytes. Only the file itself can tell.
    if (auto refused = file->Failure()) s = std::unexpected(*refused);
  }
  if (s) {
    bytes += data.size();
  } else {
    // Tested before the flag is set, so the first refusal's text survives later ones. A later
    // successful write does not clear the flag.
    if (!failed) failure = s.error().message();
    failed = true;
  }
  return s;
}

// Clears the open entry's state before looking at the digest result, so the entry counts as ended
// even when its digest failed.
Status EncryptedZipWriter::FinishEntryDigest() {
  if (entry_name_.empty()) return {};
  auto hex = entry_.sha.HexDigest();
  std::string name = std::exchange(entry_name_, {});
  entry_.sink = nullptr;
  const bool failed = std::exchange(entry_.failed, false);
  std::string failure = std::exchange(entry_.failure, {});
  if (failed) {
    // entry_.bytes runs on over all entries: one that began at 1000 and ends at 1500 is recorded
    // with 500 bytes.
    refused_entries_.push_back({name, entry_.bytes - entry_start_bytes_, std::move(failure)});
  }
  if (!hex) return std::unexpected(hex.error());
  if (!name.ends_with('/') && !failed) entry_digests_.push_back({std::move(name), std::move(*hex)});
  return {};
}

// The sink returned is the same object each time, pointed at the new entry. A pointer kept from an
// earlier entry would therefore write into the current one.
support::Result<support::Writer*> EncryptedZipWriter::CreateFile(std::string_view name) {
  if (auto s = checkClosed(); !s) return std::unexpected(s.error());
  if (auto s = validateZipEntryName(name); !s) return std::unexpected(s.error());
  // Checked before the zip writer is touched, so the open entry stays open and no new one starts.
  if (!finishing_) {
    if (auto refused = file_->Failure()) return std::unexpected(*refused);
  }
  // Starting an entry ends the open one, whose last compressed bytes the
  // zip writer may only now hand to the file.
  auto sink = zip_writer_->CreateEntry(
      support::zip::StreamingEntryHeader(std::string(name), NowUnixSeconds()));
  std::optional<support::Error> refused = file_->Failure();
  // A refusal that shows up here for the first time belongs to the previous entry, whose name is
  // still in entry_name_. It has to be marked before FinishEntryDigest, or that entry would get a
  // digest line.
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
  // The zip writer has already begun this entry, so it stays open and counted, but marked failed.
  // The next FinishEntryDigest then lists it as refused.
  if (refused) {
    entry_.failed = true;
    entry_.failure = refused->message();
    return std::unexpected(*refused);
  }
  return &entry_;
}

Status EncryptedZipWriter::AddEntryDigests(std::string_view name) {
  if (auto s = checkClosed(); !s) return s;
  BeginFinishing();
  // Ends the last entry's digest before the lines are built, so that entry is listed too. The list
  // itself has no line.
  if (auto s = FinishEntryDigest(); !s) return s;
  std::string lines;
  for (const EntryDigest& d : entry_digests_) {
    // Names are matched only now, so LeaveOutOfDigests works before or after an entry's digest is
    // recorded, but not once this list is written.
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

Status EncryptedZipWriter::CreateFileFromReader(std::string_view name, support::Reader* source) {
  // Refused before CreateFile, so no empty entry is left behind.
  if (source == nullptr) return support::Fail("source reader cannot be nil");
  auto sink = CreateFile(name);
  if (!sink) return std::unexpected(support::Wrap(sink.error(), "failed to create file in zip"));
  std::vector<char> buffer(kCopyBufferBytes);
  if (auto s = support::Copy(*source, **sink, buffer); !s) {
    return std::unexpected(support::Wrap(s.error(), "failed to copy data to zip file"));
  }
  return {};
}

Status EncryptedZipWriter::CreateFileFromString(std::string_view name, std::string_view text) {
  support::StringReader reader(text);
  return CreateFileFromReader(name, &reader);
}

// The bytes are viewed as characters, not converted, and need to stay valid only during the call.
Status EncryptedZipWriter::CreateFileFromBytes(std::string_view name,
                                               std::span<const std::byte> bytes) {
  support::StringReader reader(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return CreateFileFromReader(name, &reader);
}

Status EncryptedZipWriter::CreateFileFromPath(std::string_view name, const std::string& path) {
  // Opened before the entry is created, so an unreadable source leaves no entry in the archive.
  auto file = HostFile::OpenRead(path);
  if (!file) {
    return std::unexpected(
        support::Wrap(file.error(), fmt::format("failed to open source file {}", Quote(path))));
  }
  Status result = CreateFileFromReader(name, file->get());
  (void)(*file)->Close();
  return result;
}

Status EncryptedZipWriter::Close() {
  if (closed_) return {};
  // Set before the work, so a Close that failed is not retried: the next call returns success
  // without repeating the error.
  closed_ = true;
  BeginFinishing();
  std::optional<support::Error> first;
  // Closing the zip writer still sends bytes through the age stream, and closing that one still
  // sends bytes to the file, so the order is fixed. Each step runs even after a failure, and
  // `first` keeps the earliest error.
  if (auto s = zip_writer_->Close(); !s) {
    first = support::Wrap(s.error(), "failed to close zip writer");
  }
  if (auto s = enc_writer_->Close(); !s && !first) {
    first = support::Wrap(s.error(), "failed to close encryption writer");
  }
  if (auto s = file_->Close(); !s && !first) {
    first = support::Wrap(s.error(), "failed to close output file");
  }
  // An archive that failed to close gets no digest file.
  if (first) return std::unexpected(*first);
  log::Infof("Encrypted archive created successfully at {}", output_path_);
  // Taken only after all layers are closed, so the hash covers the closing bytes too.
  auto hex = file_digest_->HexDigest();
  if (!hex) return std::unexpected(support::Wrap(hex.error(), "failed to write the digest file"));
  log::Infof("SHA-256 of {}: {}", output_path_, *hex);
  if (auto written = WriteDigestFile(output_path_, *hex); !written) {
    return std::unexpected(support::Wrap(written.error(), "failed to write the digest file"));
  }
  return {};
}

}  // namespace tarnwick::acquisition
