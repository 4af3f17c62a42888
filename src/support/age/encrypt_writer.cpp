// The age v1 stream writer: header, X25519 stanza, MAC and chunked payload.
#include "support/age/encrypt_writer.h"

#include "support/age/primitives.h"

namespace support::age {
namespace {

using detail::AsBytes;

// Turns one random file key into an authenticated header followed by a stream of sealed chunks.
// Start wraps the file key once for each recipient through X25519Stanza, then derives two more
// keys from it, one for the header MAC and one for the payload. Write gathers plaintext in plain_,
// and SealChunk seals it into sealed_ and passes it downstream, using one counter value per chunk.
// Close has to be called to finish the stream: the destructor writes nothing, so without Close the
// chunk flagged last is absent.
constexpr size_t kFileKeyBytes = 16;
constexpr size_t kPayloadNonceBytes = 16;
constexpr size_t kStanzaColumns = 64;
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";

// Base64 body lines of a stanza; the last line is always shorter than 64
// columns, so a body of a multiple of 64 columns ends with an empty line.
std::string WrapBody(const std::string& b64) {
  std::string out;
  size_t pos = 0;
  // With exactly 64 characters the loop runs once and leaves pos at the end, so the append below
  // adds only the newline, which is the empty closing line. A sealed file key is 43 characters and
  // never enters the loop.
  while (b64.size() - pos >= kStanzaColumns) {
    out.append(b64, pos, kStanzaColumns).push_back('\n');
    pos += kStanzaColumns;
  }
  out.append(b64, pos).push_back('\n');
  return out;
}

Result<std::string> X25519Stanza(const X25519Recipient& recipient,
                                 const std::array<std::uint8_t, kFileKeyBytes>& file_key) {
  auto ephemeral = detail::X25519Generate();
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto shared = detail::X25519Shared(ephemeral->secret, recipient.public_key);
  if (!shared) return std::unexpected(shared.error());

  // The salt is the ephemeral share followed by the recipient's key, which ties the wrap key to
  // both. The reader has to build it in the same order or it derives another key.
  std::array<std::uint8_t, 2 * kX25519KeyBytes> salt{};
  std::copy(ephemeral->share.begin(), ephemeral->share.end(), salt.begin());
  std::copy(recipient.public_key.begin(), recipient.public_key.end(),
            salt.begin() + kX25519KeyBytes);
  auto wrap_key = detail::HkdfSha256(*shared, salt, kX25519Label);
  if (!wrap_key) return std::unexpected(wrap_key.error());

  auto aead = detail::ChaChaPoly::New(*wrap_key);
  if (!aead) return std::unexpected(aead.error());
  // A constant nonce is acceptable here because the wrap key comes from a fresh ephemeral key and
  // seals just this one message.
  const std::array<std::uint8_t, detail::kAeadNonceBytes> zero_nonce{};
  std::string body;
  // The 16-byte file key plus the 16-byte tag gives a 32-byte body, which is 43 base64 characters.
  if (auto s = (*aead)->Seal(zero_nonce, file_key, body); !s) return std::unexpected(s.error());

  return "-> X25519 " + detail::Base64NoPad(ephemeral->share) + "\n" +
         WrapBody(detail::Base64NoPad(AsBytes(body)));
}

}  // namespace

EncryptWriter::EncryptWriter(Writer& out, std::unique_ptr<detail::ChaChaPoly> aead)
    : out_(out), aead_(std::move(aead)) {
  plain_.reserve(kPayloadChunkBytes);
  sealed_.reserve(kPayloadChunkBytes + detail::kTagBytes);
}

EncryptWriter::~EncryptWriter() = default;

Result<std::unique_ptr<EncryptWriter>> EncryptWriter::Start(Writer& out,
                                                            const X25519Recipient& recipient) {
  return Start(out, std::span<const X25519Recipient>(&recipient, 1));
}

Result<std::unique_ptr<EncryptWriter>> EncryptWriter::Start(
    Writer& out, std::span<const X25519Recipient> recipients) {
  if (recipients.empty()) return Fail("age: no recipients");
  std::array<std::uint8_t, kFileKeyBytes> file_key{};
  if (auto s = detail::RandomBytes(file_key); !s) return std::unexpected(s.error());

  std::string header = "age-encryption.org/v1\n";
  for (const X25519Recipient& recipient : recipients) {
    auto stanza = X25519Stanza(recipient, file_key);
    if (!stanza) return std::unexpected(stanza.error());
    header += *stanza;
  }
  // The MAC input ends right after these dashes. The space before the MAC is added later, since
  // including it would change the MAC.
  header += "---";

  // The same file key feeds both derivations; the labels "header" and "payload" keep the resulting
  // keys distinct.
  auto mac_key = detail::HkdfSha256(file_key, {}, "header");
  if (!mac_key) return std::unexpected(mac_key.error());
  auto mac = detail::HmacSha256(*mac_key, AsBytes(header));
  if (!mac) return std::unexpected(mac.error());
  header += " " + detail::Base64NoPad(*mac) + "\n";

  std::array<std::uint8_t, kPayloadNonceBytes> nonce{};
  if (auto s = detail::RandomBytes(nonce); !s) return std::unexpected(s.error());
  // The random nonce is the salt, so the payload key is specific to this stream and the chunk
  // counter can start at zero.
  auto payload_key = detail::HkdfSha256(file_key, nonce, "payload");
  if (!payload_key) return std::unexpected(payload_key.error());
  auto aead = detail::ChaChaPoly::New(*payload_key);
  if (!aead) return std::unexpected(aead.error());

  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // This is the first write to `out`, so any earlier failure leaves the sink untouched.
  if (auto s = out.Write(header); !s) return std::unexpected(s.error());
  return std::unique_ptr<EncryptWriter>(new EncryptWriter(out, std::move(*aead)));
}

Status EncryptWriter::SealChunk(bool last) {
  // Nonce: 11-byte big-endian chunk counter, then the last-chunk flag.
  std::array<std::uint8_t, detail::kAeadNonceBytes> nonce{};
  // The 64-bit counter fills bytes 3 to 10 and bytes 0 to 2 stay zero. For example, counter 258
  // (0x0102) gives nonce[9] = 1 and nonce[10] = 2.
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  nonce[11] = last ? 1 : 0;
  sealed_.clear();
  Status s = aead_->Seal(nonce, AsBytes(plain_), sealed_);
  if (s) s = out_.Write(sealed_);
  if (!s) {
    // The sink may have taken part of the chunk, so the failure is kept and Write and Close return
    // it instead of sealing again.
    failure_ = s.error();
    return s;
  }
  ++counter_;
  plain_.clear();
  return {};
}

Status EncryptWriter::Write(std::string_view data) {
  if (failure_) return std::unexpected(*failure_);
  if (closed_) return Fail("age: write to a closed stream");
  while (!data.empty()) {
    // A full chunk is sealed only once more data arrives, so that Close can
    // still mark it as the last one.
    if (plain_.size() == kPayloadChunkBytes) {
      if (auto s = SealChunk(false); !s) return s;
    }
    size_t take = std::min(kPayloadChunkBytes - plain_.size(), data.size());
    plain_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  return {};
}

Status EncryptWriter::Close() {
  if (closed_) {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  // Set before sealing, so a failed last chunk is not retried; a second Close then reports
  // failure_.
  closed_ = true;
  if (failure_) return std::unexpected(*failure_);
  // After 65536 bytes this seals one full chunk flagged last; after 65537, Write has already sent
  // a full unflagged chunk and one byte remains. With no payload, the chunk is just a 16-byte tag.
  return SealChunk(true);
}

}  // namespace support::age
