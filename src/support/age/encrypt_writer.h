// An encrypting age v1 stream (binary, unarmoured) to X25519 recipients.
//
// Layout written to the downstream sink:
//   age-encryption.org/v1\n
//   -> X25519 <base64 ephemeral share>\n        (one stanza per recipient)
//   <base64 wrapped file key, lines of 64 columns>\n
//   --- <base64 HMAC-SHA-256 of the header up to "---">\n
//   <16-byte payload nonce>
//   <chunks of 65536 plaintext bytes, each sealed with ChaCha20-Poly1305>
// The last chunk carries the last flag in its nonce; it is empty only when
// the whole payload is empty, and full when the payload is an exact multiple
// of the chunk size. Memory use is one chunk, whatever the payload size.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/age/recipient.h"
#include "support/base/io.h"

namespace support::age {

namespace detail {
class ChaChaPoly;
}

inline constexpr size_t kPayloadChunkBytes = 64 * 1024;

class EncryptWriter final : public Writer {
 public:
  // Start draws a file key, writes the header for `recipient` into `out` and
  // returns the payload writer. `out` must outlive the writer. Fails when the
  // randomness source, a primitive or the first write into `out` fails, or
  // when the recipient is a low-order point.
  static Result<std::unique_ptr<EncryptWriter>> Start(Writer& out,
                                                      const X25519Recipient& recipient);
  // The same with one stanza per recipient, in the given order, all wrapping
  // the one file key: any of the matching identities decrypts. Fails as the
  // single-recipient Start does, and for an empty list.
  static Result<std::unique_ptr<EncryptWriter>> Start(Writer& out,
                                                      std::span<const X25519Recipient> recipients);
  ~EncryptWriter() override;

  // Write encrypts `data` as payload; full chunks go downstream as they fill.
  // After a downstream failure every later call returns that same failure,
  // since the stream can no longer be made whole.
  Status Write(std::string_view data) override;

  // Close seals and writes the last chunk. Write fails afterwards; a second
  // Close returns the first one's result.
  Status Close();

 private:
  EncryptWriter(Writer& out, std::unique_ptr<detail::ChaChaPoly> aead);
  Status SealChunk(bool last);

  Writer& out_;
  std::unique_ptr<detail::ChaChaPoly> aead_;
  std::string plain_;
  std::string sealed_;
  std::uint64_t counter_ = 0;
  std::optional<Error> failure_;
  bool closed_ = false;
};

}  // namespace support::age
