// A decrypting age v1 stream (binary, unarmoured) for X25519 identities.
//
// Reads the layout EncryptWriter writes: the header (version line, stanzas,
// "--- " and the header MAC), the 16-byte payload nonce, then chunks of
// 65536 + 16 bytes, the last one shorter or full and flagged last. Stanzas
// of other types are skipped; the MAC covers them all. Memory use is one
// sealed chunk and one plaintext chunk, whatever the payload size.
//
// Every failure carries a kind: kWrongKey when no identity opens any
// stanza, kTruncated when the input ends before the last chunk (the header
// included), kCorrupt for a malformed header, a wrong MAC, a chunk that
// fails authentication or data after the last chunk. Plaintext is handed out
// only once its chunk is authenticated.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "support/age/identity.h"
#include "support/base/io.h"

namespace support::age {

namespace detail {
class ChaChaPoly;
}

class DecryptReader final : public Reader {
 public:
  // Start reads and checks the header from `in` and returns the payload
  // reader; `in` must outlive it.
  using EndCheck = std::function<bool(std::string_view tail)>;
  static Result<std::unique_ptr<DecryptReader>> Start(Reader& in,
                                                      std::span<const X25519Identity> identities,
                                                      EndCheck complete_end = {});
  ~DecryptReader() override;

  // Read hands out authenticated plaintext; 0 once the last chunk is done.
  // After a failure every later call returns it again.
  Result<size_t> Read(std::span<char> buffer) override;

  // Bytes taken from the input so far (header included), for "how far".
  std::uint64_t consumed() const { return consumed_; }

 private:
  DecryptReader(Reader& in, std::string pending, std::uint64_t consumed);
  Status NextChunk();
  Status Fill(size_t want);

  Reader& in_;
  std::unique_ptr<detail::ChaChaPoly> aead_;
  std::array<std::uint8_t, 32> payload_key_{};
  EndCheck complete_end_;
  std::string recent_;  // the last plaintext bytes handed out, for complete_end_
  std::string sealed_;  // input read ahead, not yet opened
  std::string plain_;
  size_t plain_pos_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t counter_ = 0;
  bool input_ended_ = false;
  bool done_ = false;
  std::unique_ptr<Error> failure_;
};

}  // namespace support::age
