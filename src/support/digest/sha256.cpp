#include "support/digest/sha256.h"

#include "support/base/strings.h"
#include "support/crypto/crypto.h"

namespace support::digest {

struct Sha256::Context {
  crypto::Hasher hasher{crypto::DigestAlgorithm::kSha256};
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has no context; assign to it before calling Update or HexDigest.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  bytes_ += data.size();
  ctx_->hasher.Update(data);
}

Result<std::string> Sha256::HexDigest() {
  Result<std::string> md = ctx_->hasher.Finish();
  bytes_ = 0;
  if (!md) return Fail("sha256: digest failed");
  return HexLower(*md);
}

Status Sha256Writer::Write(std::string_view data) {
  Status s = downstream_.Write(data);
  if (s) sha_.Update(data);
  return s;
}

Status StagedSha256Writer::Write(std::string_view data) {
  Status s = downstream_.Write(data);
  if (s) {
    // Counted here because the hasher's own count advances on another thread.
    bytes_ += data.size();
    (void)stage_.Write(data);  // the hasher takes every byte
  }
  return s;
}

Result<std::string> StagedSha256Writer::HexDigest() {
  (void)stage_.Flush();
  bytes_ = 0;
  return hasher_.sha.HexDigest();
}

Result<std::string> HexDigestOf(Reader& source, std::span<char> buffer) {
  Sha256 sha;
  for (;;) {
    Result<size_t> n = source.Read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return sha.HexDigest();
    sha.Update(std::string_view(buffer.data(), *n));
  }
}

// The name a\b gives a line that starts with a backslash and ends in a\\b; an unescaped name gets
// no such prefix.
std::string SumLine(std::string_view hex_digest, std::string_view name) {
  std::string escaped;
  bool escape = false;
  for (char c : name) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        escape = true;
        break;
      case '\n':
        escaped += "\\n";
        escape = true;
        break;
      case '\r':
        escaped += "\\r";
        escape = true;
        break;
      default:
        escaped.push_back(c);
    }
  }
  std::string line = escape ? "\\" : "";
  line.append(hex_digest).append("  ").append(escaped).push_back('\n');
  return line;
}

}  // namespace support::digest
