// The age v1 stream reader: header parse, stanza unwrap, MAC check, chunks.
#include "support/age/decrypt_reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "support/age/encrypt_writer.h"
#include "support/age/primitives.h"

namespace support::age {
namespace {

using detail::AsBytes;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr size_t kFileKeyBytes = 16;
constexpr size_t kPayloadNonceBytes = 16;
constexpr size_t kStanzaColumns = 64;
// The most one chunk can take up in the input: a full chunk's ciphertext and its tag.
constexpr size_t kSealedChunkBytes = kPayloadChunkBytes + detail::kTagBytes;
// Bounds against hostile headers: no honest header comes near them.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadBlockBytes = 64 << 10;

Error Corrupt(std::string message) {
  return Error("age: " + std::move(message), ErrorKind::kCorrupt);
}
Error Truncated(std::uint64_t at) {
  return Errorf("age: the data ends early, after {} bytes", at).WithKind(ErrorKind::kTruncated);
}

// `args` holds the words after "-> " and is never empty, since Words rejects an empty line, so
// `args[0]` can be read unchecked. `body` is already decoded from base64.
struct Stanza {
  std::vector<std::string> args;
  std::string body;
};

// HeaderParser takes lines from the bytes read so far, reading more as needed.
class HeaderParser {
 public:
  explicit HeaderParser(Reader& in) : in_(in) {}

  // The next line without its "\n".
  Result<std::string> Line() {
    for (;;) {
      const size_t end = data_.find('\n', pos_);
      if (end != std::string::npos) {
        std::string line = data_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return line;
      }
      // Checked before each further read, so a header with no line end cannot make the buffer grow
      // without limit. The buffer may pass the bound by less than one block.
      if (data_.size() >= kMaxHeaderBytes) return std::unexpected(Corrupt("header too long"));
      std::array<char, 4096> block;
      auto n = in_.Read(block);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(Truncated(data_.size()));
      data_.append(block.data(), *n);
    }
  }

  // The header bytes up to `pos` (the MAC's input), and what follows the header.
  std::string_view Before(size_t pos) const { return std::string_view(data_).substr(0, pos); }
  std::string Rest() const { return data_.substr(pos_); }
  size_t pos() const { return pos_; }

 private:
  Reader& in_;
  std::string data_;
  size_t pos_ = 0;
};

// Words of a stanza or MAC line: single spaces, no empty word, printable ASCII.
Result<std::vector<std::string>> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    // Without a further space, `space - start` is a huge count, which substr cuts to the end of
    // the line. Two spaces in a row, or one at either end, give an empty word and are refused.
    std::string_view word = line.substr(start, space - start);
    if (word.empty()) return std::unexpected(Corrupt("malformed header line"));
    for (unsigned char c : word) {
      if (c < 33 || c > 126) return std::unexpected(Corrupt("malformed header line"));
    }
    words.emplace_back(word);
    if (space == std::string_view::npos) return words;
    start = space + 1;
  }
}

// The file key from an X25519 stanza, if one of `identities` opens it.
Result<std::optional<std::array<std::uint8_t, kFileKeyBytes>>> UnwrapX25519(
    const Stanza& stanza, std::span<const X25519Identity> identities) {
  if (stanza.args.size() != 2) return std::unexpected(Corrupt("invalid X25519 stanza"));
  auto share = detail::DecodeBase64NoPad(stanza.args[1]);
  // The body must be 32 bytes, the 16-byte file key and its tag, so a successful opening yields
  // the 16 bytes copied below.
  if (!share || share->size() != kX25519KeyBytes || stanza.body.size() != 32) {
    return std::unexpected(Corrupt("invalid X25519 stanza"));
  }
  for (const X25519Identity& identity : identities) {
    auto shared = detail::X25519Shared(identity.secret, AsBytes(*share));
    if (!shared) return std::unexpected(Corrupt("invalid X25519 stanza share"));
    // The salt is the stanza's share followed by the identity's public key, in that order;
    // swapped, they would derive another wrapping key and nothing would open.
    std::array<std::uint8_t, 2 * kX25519KeyBytes> salt{};
    std::copy_n(share->data(), kX25519KeyBytes, reinterpret_cast<char*>(salt.data()));
    std::copy(identity.public_key.begin(), identity.public_key.end(),
              salt.begin() + kX25519KeyBytes);
    auto wrap_key = detail::HkdfSha256(*shared, salt, kX25519Label);
    if (!wrap_key) return std::unexpected(wrap_key.error());
    auto aead = detail::ChaChaPoly::NewOpener(*wrap_key);
    if (!aead) return std::unexpected(aead.error());
    const std::array<std::uint8_t, detail::kAeadNonceBytes> zero_nonce{};
    std::string file_key;
    // Failing to open is the normal sign of a stanza meant for someone else, so the next identity
    // is tried.
    if (!(*aead)->Open(zero_nonce, AsBytes(stanza.body), file_key)) continue;
    std::array<std::uint8_t, kFileKeyBytes> key{};
    std::copy_n(file_key.data(), kFileKeyBytes, reinterpret_cast<char*>(key.data()));
    return key;
  }
  return std::nullopt;
}

}  // namespace

DecryptReader::DecryptReader(Reader& in, std::string pending, std::uint64_t consumed)
    : in_(in), sealed_(std::move(pending)), consumed_(consumed) {
  // Room for a full sealed chunk plus one read block, the most that Fill holds at once when
  // NextChunk calls it, so the buffer need not be reallocated between chunks.
  sealed_.reserve(kSealedChunkBytes + kReadBlockBytes);
  plain_.reserve(kPayloadChunkBytes);
}

DecryptReader::~DecryptReader() = default;

// Returns a reader only once the header is authenticated and the payload key derived. No chunk has
// been opened by then, so damage or a cut in the payload shows up later, in Read. The reader goes
// on reading from `in`.
Result<std::unique_ptr<DecryptReader>> DecryptReader::Start(
    Reader& in, std::span<const X25519Identity> identities, EndCheck complete_end) {
  HeaderParser header(in);
  auto version = header.Line();
  if (!version) return std::unexpected(version.error());
  if (*version != kVersionLine) return std::unexpected(Corrupt("not an age v1 file"));

  std::vector<Stanza> stanzas;
  size_t mac_start = 0;
  std::string mac_text;
  for (;;) {
    const size_t line_start = header.pos();
    auto line = header.Line();
    if (!line) return std::unexpected(line.error());
    if (line->starts_with("--- ")) {
      auto words = Words(std::string_view(*line).substr(4));
      if (!words || words->size() != 1) return std::unexpected(Corrupt("malformed header MAC"));
      // The MAC covers the header up to and including the three dashes, but not the space after
      // them. If this line starts at offset 200, the first 203 bytes are covered.
      mac_start = line_start + 3;
      mac_text = (*words)[0];
      break;
    }
    if (!line->starts_with("-> ")) return std::unexpected(Corrupt("malformed header line"));
    auto args = Words(std::string_view(*line).substr(3));
    if (!args) return std::unexpected(args.error());
    Stanza stanza{.args = std::move(*args), .body = {}};
    // Body lines of 64 columns; the first shorter one ends the body.
    for (;;) {
      auto body = header.Line();
      if (!body) return std::unexpected(body.error());
      if (body->size() > kStanzaColumns) return std::unexpected(Corrupt("malformed stanza body"));
      auto bytes = detail::DecodeBase64NoPad(*body);
      if (!bytes) return std::unexpected(Corrupt("malformed stanza body"));
      stanza.body += *bytes;
      // A body whose last line is exactly 64 columns must therefore be followed by an empty line;
      // the line after a full one is otherwise read as more body.
      if (body->size() < kStanzaColumns) break;
    }
    stanzas.push_back(std::move(stanza));
  }
  if (stanzas.empty()) return std::unexpected(Corrupt("no recipient stanzas"));

  std::optional<std::array<std::uint8_t, kFileKeyBytes>> file_key;
  for (const Stanza& stanza : stanzas) {
    if (stanza.args[0] != "X25519") continue;  // another kind of recipient
    auto key = UnwrapX25519(stanza, identities);
    // A malformed X25519 stanza ends the whole attempt, even if a later stanza would have matched.
    if (!key) return std::unexpected(key.error());
    if (*key) {
      file_key = **key;
      break;
    }
  }
  if (!file_key) {
    return std::unexpected(
        Error("age: no identity matched any of the recipients", ErrorKind::kWrongKey));
  }

  // The MAC can be checked only now, since its key is derived from the file key that a stanza has
  // just given up.
  auto mac_key = detail::HkdfSha256(*file_key, {}, "header");
  if (!mac_key) return std::unexpected(mac_key.error());
  auto mac = detail::HmacSha256(*mac_key, AsBytes(header.Before(mac_start)));
  if (!mac) return std::unexpected(mac.error());
  auto stated = detail::DecodeBase64NoPad(mac_text);
  if (!stated || !detail::EqualConstantTime(*mac, AsBytes(*stated))) {
    return std::unexpected(Corrupt("header MAC mismatch"));
  }

  // Bytes read beyond the header become the first sealed bytes; dropping them would lose the start
  // of the payload. From here on, `consumed_` plus the size of `sealed_` is the number of input
  // bytes read, which the error positions rely on.
  std::unique_ptr<DecryptReader> reader(new DecryptReader(in, header.Rest(), header.pos()));
  if (auto s = reader->Fill(kPayloadNonceBytes); !s) return std::unexpected(s.error());
  if (reader->sealed_.size() < kPayloadNonceBytes) {
    return std::unexpected(Truncated(reader->consumed_ + reader->sealed_.size()));
  }
  auto payload_key = detail::HkdfSha256(
      *file_key, AsBytes(std::string_view(reader->sealed_).substr(0, 16)), "payload");
  if (!payload_key) return std::unexpected(payload_key.error());
  auto aead = detail::ChaChaPoly::NewOpener(*payload_key);
  if (!aead) return std::unexpected(aead.error());
  reader->aead_ = std::move(*aead);
  reader->payload_key_ = *payload_key;
  reader->complete_end_ = std::move(complete_end);
  // The nonce goes only after the payload key is derived from it; `sealed_` must start at a chunk
  // boundary when NextChunk first runs.
  reader->sealed_.erase(0, kPayloadNonceBytes);
  reader->consumed_ += kPayloadNonceBytes;
  return reader;
}

// Reads until `sealed_` holds `want` bytes or the input ends.
Status DecryptReader::Fill(size_t want) {
  // The input ending early is not an error here, so callers must check the size of `sealed_`
  // themselves.
  while (sealed_.size() < want && !input_ended_) {
    const size_t have = sealed_.size();
    const size_t room = std::max(want - have, kReadBlockBytes);
    sealed_.resize(have + room);
    auto n = in_.Read(std::span(sealed_.data() + have, room));
    // Cuts the buffer back to what was really read, so that no filler bytes are taken for
    // ciphertext.
    sealed_.resize(have + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) input_ended_ = true;
  }
  return {};
}

Status DecryptReader::NextChunk() {
  // One byte past a full chunk tells whether another one follows.
  if (auto s = Fill(kSealedChunkBytes + 1); !s) return s;
  const bool last = sealed_.size() <= kSealedChunkBytes;
  const size_t size = std::min(sealed_.size(), kSealedChunkBytes);
  std::array<std::uint8_t, detail::kAeadNonceBytes> nonce{};
  // The counter fills the nonce big-endian, up to byte 10: chunk 258 puts 1 in byte 9 and 2 in
  // byte 10. Byte 11 tells the last chunk from the others, so a cut or extended stream does not
  // authenticate.
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  nonce[11] = last ? 1 : 0;
  const auto sealed = AsBytes(std::string_view(sealed_).substr(0, size));
  plain_.clear();
  plain_pos_ = 0;
  // Too short even for a tag, so there is nothing to open.
  if (size < detail::kTagBytes) return std::unexpected(Truncated(consumed_ + size));
  // The attempts after a failure only choose the error to report; plaintext they recover is not
  // handed out.
  if (!aead_->Open(nonce, sealed, plain_)) {
    if (last) {
      // A whole chunk that opens as a middle one: the stream was cut after it.
      nonce[11] = 0;
      // Only a full-sized chunk can be a middle one, so a shorter one is not tried this way.
      if (size == kSealedChunkBytes && aead_->Open(nonce, sealed, plain_)) {
        plain_.clear();
        return std::unexpected(Truncated(consumed_ + size));
      }
      if (size < kSealedChunkBytes) {
        // Cut inside a chunk, or a damaged last chunk: only the caller's
        // knowledge of how its data ends can tell them apart.
        nonce[11] = 1;
        // If the last chunk was merely damaged, decrypting without the tag still shows how the
        // data ends. `recent_` goes in front, since the ending may straddle two chunks. An ending
        // that the caller does not accept means the data was cut; otherwise the chunk is reported
        // as damaged or cut.
        if (complete_end_) {
          auto tail = detail::ChaCha20Unauthenticated(payload_key_, nonce,
                                                      sealed.subspan(0, size - detail::kTagBytes));
          if (tail && !complete_end_(recent_ + *tail)) {
            return std::unexpected(
                Errorf("age: the data ends early, inside chunk {} (after {} bytes)", counter_,
                       consumed_ + size)
                    .WithKind(ErrorKind::kTruncated));
          }
        }
        return std::unexpected(
            Errorf("age: chunk {} failed authentication (at byte {}): the data is damaged or "
                   "cut",
                   counter_, consumed_)
                .WithKind(ErrorKind::kCorrupt));
      }
    } else {
      // A chunk with bytes after it that opens as the last one shows that something was appended
      // to a finished stream.
      nonce[11] = 1;
      if (aead_->Open(nonce, sealed, plain_)) {
        plain_.clear();
        return std::unexpected(
            Corrupt(fmt::format("data after the last chunk (at byte {})", consumed_ + size)));
      }
    }
    return std::unexpected(
        Errorf("age: chunk {} failed authentication (at byte {})", counter_, consumed_)
            .WithKind(ErrorKind::kCorrupt));
  }
  // An empty last chunk is valid only as the first chunk, which is how empty data is stored.
  if (last && plain_.empty() && counter_ > 0) {
    return std::unexpected(Corrupt("empty last chunk"));
  }
  // The byte read ahead, and whatever came with it, stays as the start of the next chunk.
  sealed_.erase(0, size);
  consumed_ += size;
  ++counter_;
  done_ = last;
  return {};
}

Result<size_t> DecryptReader::Read(std::span<char> buffer) {
  // A failure is final: each later call gives the same error, and reading does not resume past a
  // bad chunk.
  if (failure_) return std::unexpected(*failure_);
  // A loop, because empty data yields a chunk without plaintext; the second pass then finds
  // `done_` set and reports the end.
  while (plain_pos_ == plain_.size()) {
    if (done_) return 0;
    if (auto s = NextChunk(); !s) {
      failure_ = std::make_unique<Error>(s.error());
      return std::unexpected(s.error());
    }
  }
  const size_t n = std::min(buffer.size(), plain_.size() - plain_pos_);
  std::copy_n(plain_.data() + plain_pos_, n, buffer.data());
  plain_pos_ += n;
  // Keeps the last 64 bytes handed out: with 60 held, 10 more make 70 and the oldest 6 go. A new
  // chunk is opened only when the previous one is fully handed out, so these are the bytes just
  // before it.
  if (complete_end_) {
    constexpr size_t kRecentBytes = 64;
    recent_.append(buffer.data() + (n > kRecentBytes ? n - kRecentBytes : 0),
                   std::min(n, kRecentBytes));
    if (recent_.size() > kRecentBytes) recent_.erase(0, recent_.size() - kRecentBytes);
  }
  return n;
}

}  // namespace support::age
