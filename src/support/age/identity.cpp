// Parsing of age X25519 identity files.
#include "support/age/identity.h"

#include <algorithm>
#include <cctype>

#include "support/age/bech32.h"
#include "support/age/primitives.h"
#include "support/base/strings.h"

namespace support::age {
namespace {
// Turns identity text into key pairs: ParseIdentityFile splits the text into lines and hands each
// candidate to ParseX25519Identity, which decodes and checks it and derives the public key. The
// first bad line ends the parse, so a caller gets either all the identities or an error. The
// prefix is lower case although the text must be upper case, so the comparison relies on
// DecodeBech32 returning a lower-case hrp.
constexpr std::string_view kIdentityHrp = "age-secret-key-";
}  // namespace

Result<X25519Identity> ParseX25519Identity(std::string_view text) {
  auto decoded = DecodeBech32(text);
  // The decoder's own error is dropped for a fixed text, so no detail from it reaches the message.
  if (!decoded) return Fail("malformed secret key");
  if (decoded->hrp != kIdentityHrp) return Fail("not an age secret key (AGE-SECRET-KEY-1...)");
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::islower(c); })) {
    return Fail("secret key must be upper case");
  }
  if (decoded->data.size() != kX25519KeyBytes) return Fail("invalid secret key length");
  X25519Identity identity;
  std::copy(decoded->data.begin(), decoded->data.end(), identity.secret.begin());
  auto public_key = detail::X25519PublicKey(identity.secret);
  if (!public_key) return std::unexpected(public_key.error());
  identity.public_key = *public_key;
  return identity;
}

Result<std::vector<X25519Identity>> ParseIdentityFile(std::string_view text) {
  std::vector<X25519Identity> identities;
  size_t line_number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    auto identity = ParseX25519Identity(line);
    if (!identity) {
      return std::unexpected(Wrap(identity.error(), fmt::format("line {}", line_number)));
    }
    identities.push_back(*identity);
  }
  if (identities.empty()) return Fail("no identities found");
  return identities;
}

}  // namespace support::age
