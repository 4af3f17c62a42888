// Parsing and formatting of age X25519 recipients.
#include "support/age/recipient.h"

#include <algorithm>
#include <cctype>

#include "support/age/bech32.h"
#include "support/base/quote.h"
#include "support/base/strings.h"

namespace support::age {
namespace {
// Converts between recipient text and raw public keys, and masks secret keys in free text. Parsing
// decodes the Bech32 text and checks its prefix, case and length before copying the key, while
// formatting encodes the key again under the same prefix. The redaction is independent of both and
// works on the text alone, without decoding it.
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";
}  // namespace

Result<X25519Recipient> ParseX25519Recipient(std::string_view text) {
  if (text.empty()) return Fail("empty recipient");
  auto decoded = DecodeBech32(text);
  if (!decoded) return std::unexpected(decoded.error());
  // Tested before the case check, so that an upper-case secret key pasted by mistake gets this
  // message and not one about lower case.
  if (decoded->hrp == kIdentityHrp) {
    return Fail("this is an age identity (secret key), not a recipient (public key)");
  }
  // Bech32 allows one case throughout, but age writes and accepts recipients
  // in lower case only; a key age -r refuses is refused here too.
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isupper(c); })) {
    return Fail("recipient must be lower case");
  }
  if (decoded->hrp != kRecipientHrp) {
    return std::unexpected(Errorf("unknown recipient type {}, want \"age\"", Quote(decoded->hrp)));
  }
  // The copy below relies on this check, as it writes every decoded byte into a fixed-size array.
  if (decoded->data.size() != kX25519KeyBytes) {
    return std::unexpected(
        Errorf("invalid key length {} bytes, want {}", decoded->data.size(), kX25519KeyBytes));
  }
  X25519Recipient recipient;
  std::copy(decoded->data.begin(), decoded->data.end(), recipient.public_key.begin());
  return recipient;
}

std::string RedactSecretKeys(std::string_view text) {
  constexpr std::string_view kPrefix = "AGE-SECRET-KEY-1";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Matches in either case and at any position. "key=age-secret-key-1abc end" becomes
    // "key=AGE-SECRET-KEY-1[redacted] end"; everything up to the next whitespace is dropped,
    // including punctuation attached to the key.
    if (text.size() - i >= kPrefix.size() && EqualFold(text.substr(i, kPrefix.size()), kPrefix)) {
      out += kPrefix;
      out += "[redacted]";
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string FormatX25519Recipient(const X25519Recipient& recipient) {
  return EncodeBech32(kRecipientHrp, std::vector<std::uint8_t>(recipient.public_key.begin(),
                                                               recipient.public_key.end()));
}

}  // namespace support::age
