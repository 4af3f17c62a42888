// SHA-256 computed while bytes pass, so that nothing has to be read twice.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/base/io.h"
#include "support/base/stage_writer.h"

namespace support::digest {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything passed so far as 64 lower-case hex digits. The
  // hasher is reset afterwards. Fails only when the digest facility itself
  // failed ("sha256: ...").
  Result<std::string> HexDigest();
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  std::uint64_t bytes_ = 0;
};

// Sha256Writer passes everything to `downstream` and hashes what downstream
// accepted; after a failed write the digest covers what came before it.
class Sha256Writer final : public Writer {
 public:
  explicit Sha256Writer(Writer& downstream) : downstream_(downstream) {}
  Status Write(std::string_view data) override;
  Result<std::string> HexDigest() { return sha_.HexDigest(); }
  std::uint64_t bytes() const { return sha_.bytes(); }

 private:
  Writer& downstream_;
  Sha256 sha_;
};

// StagedSha256Writer is a Sha256Writer that hashes on a thread of its own,
// so that a long stream is not held back by its digest: downstream gets
// each write at once, the hasher a copy of what downstream accepted.
class StagedSha256Writer final : public Writer {
 public:
  explicit StagedSha256Writer(Writer& downstream)
      : downstream_(downstream), stage_(hasher_, "sha256") {}
  Status Write(std::string_view data) override;
  // Waits for the hasher to catch up, then as Sha256Writer.
  Result<std::string> HexDigest();
  std::uint64_t bytes() const { return bytes_; }

 private:
  class Hasher final : public Writer {
   public:
    Status Write(std::string_view data) override {
      sha.Update(data);
      return {};
    }
    Sha256 sha;
  };
  Writer& downstream_;
  Hasher hasher_;
  StageWriter stage_;
  std::uint64_t bytes_ = 0;
};

// HexDigestOf hashes everything `source` yields, read through `buffer`, and
// returns the digest as 64 lower-case hex digits, or the first read error
// unchanged.
Result<std::string> HexDigestOf(Reader& source, std::span<char> buffer);

// SumLine returns one line of the format sha256sum -c reads: the digest, two
// spaces and the name, then "\n". A name holding a backslash, a line feed or
// a carriage return is escaped as GNU sha256sum writes it (the line then
// begins with a backslash).
std::string SumLine(std::string_view hex_digest, std::string_view name);

}  // namespace support::digest
