// EncryptedZipWriter: key loading, entry checks and the three-layer teardown.
#include "acquisition/encrypted_zip_writer.h"

#include "acquisition/public_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "log/logger.h"
#include "support/age/recipient.h"
#include "support/base/quote.h"
#include "support/base/strings.h"
#include "support/paths/paths.h"

namespace tarnwick::acquisition {

using support::Errorf;
using support::Quote;
using support::Status;

namespace {

constexpr mode_t kOutputFileMode = 0600;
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
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return unsafe();
  }
  if (name.front() == '/') return unsafe();
  std::string_view first = name.substr(0, name.find('/'));
  if (first.size() >= 2 && first[1] == ':') return unsafe();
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
  const std::string key_path = KeyFilePath(program_directory);
  if (KeyFileMissing(key_path)) {
    return support::Fail("key.txt not found, encrypted streaming not available");
  }
  log::Info("Found age public key, using encrypted streaming mode.");

  auto recipients = LoadPublicKeys(key_path);
  if (!recipients) {
    // Said at once, since the run goes on in the clear: the investigator who
    // put a key there expects an encrypted result.
    log::Warningf(
        "WARNING: key.txt holds no usable age public key ({}); the acquisition will not "
        "be encrypted.",
        recipients.error());
    return std::unexpected(recipients.error());
  }

  std::unique_ptr<EncryptedZipWriter> writer(new EncryptedZipWriter());
  writer->output_path_ = support::paths::Join(program_directory, fmt::format("{}.zip.age", uuid));
  auto file = HostFile::Create(writer->output_path_, kOutputFileMode);
  if (!file) return std::unexpected(Errorf("failed to create output file: {}", file.error()));
  writer->file_ = std::move(*file);

  auto enc = support::age::EncryptWriter::Start(*writer->file_, *recipients);
  if (!enc) {
    (void)writer->file_->Close();
    ::unlink(writer->output_path_.c_str());
    return std::unexpected(Errorf("failed to create encrypted writer: {}", enc.error()));
  }
  writer->enc_writer_ = std::move(*enc);
  writer->zip_writer_ = std::make_unique<support::zip::ZipWriter>(*writer->enc_writer_);

  log::Infof("Started encrypted streaming to {}", writer->output_path_);
  return writer;
}

EncryptedZipWriter::~EncryptedZipWriter() = default;

Status EncryptedZipWriter::checkClosed() const {
  if (closed_) return support::Fail("encrypted zip writer is closed");
  return {};
}

support::Result<support::Writer*> EncryptedZipWriter::CreateFile(std::string_view name) {
  if (auto s = checkClosed(); !s) return std::unexpected(s.error());
  if (auto s = validateZipEntryName(name); !s) return std::unexpected(s.error());
  return zip_writer_->CreateEntry(
      support::zip::StreamingEntryHeader(std::string(name), NowUnixSeconds()));
}

Status EncryptedZipWriter::CreateFileFromReader(std::string_view name, support::Reader* source) {
  if (source == nullptr) return support::Fail("source reader cannot be nil");
  auto sink = CreateFile(name);
  if (!sink) return std::unexpected(Errorf("failed to create file in zip: {}", sink.error()));
  std::vector<char> buffer(kCopyBufferBytes);
  if (auto s = support::Copy(*source, **sink, buffer); !s) {
    return std::unexpected(Errorf("failed to copy data to zip file: {}", s.error()));
  }
  return {};
}

Status EncryptedZipWriter::CreateFileFromString(std::string_view name, std::string_view text) {
  support::StringReader reader(text);
  return CreateFileFromReader(name, &reader);
}

Status EncryptedZipWriter::CreateFileFromBytes(std::string_view name,
                                               std::span<const std::byte> bytes) {
  support::StringReader reader(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return CreateFileFromReader(name, &reader);
}

Status EncryptedZipWriter::CreateFileFromPath(std::string_view name, const std::string& path) {
  auto file = HostFile::OpenRead(path);
  if (!file) {
    return std::unexpected(Errorf("failed to open source file {}: {}", Quote(path), file.error()));
  }
  Status result = CreateFileFromReader(name, file->get());
  (void)(*file)->Close();
  return result;
}

Status EncryptedZipWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  std::optional<support::Error> first;
  if (auto s = zip_writer_->Close(); !s) {
    first = Errorf("failed to close zip writer: {}", s.error());
  }
  if (auto s = enc_writer_->Close(); !s && !first) {
    first = Errorf("failed to close encryption writer: {}", s.error());
  }
  if (auto s = file_->Close(); !s && !first) {
    first = Errorf("failed to close output file: {}", s.error());
  }
  if (first) return std::unexpected(*first);
  log::Infof("Encrypted archive created successfully at {}", output_path_);
  return {};
}

}  // namespace tarnwick::acquisition
