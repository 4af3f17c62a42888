// Bech32 as defined by BIP 173, with the checksum constant 1.
#include "support/age/bech32.h"

#include <array>
#include <cctype>

namespace support::age {
namespace {

// A character's index is its 5-bit value: 'q' is 0, 'p' is 1, 'l' is 31. The digit '1' is absent,
// which is what lets it serve as the separator.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kChecksumChars = 6;

// Keeps a 30-bit remainder: each step takes out the top five bits, shifts the next value in, and
// XORs one generator word for each bit that was taken out. The order of the values therefore
// matters.
std::uint32_t Polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                       0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (size_t i = 0; i < kGenerator.size(); ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// Spreads the prefix into 5-bit values so that the checksum covers it too: the high bits of each
// character, a zero, then the low five bits. "age" becomes 3 3 3 0 1 7 5.
std::vector<std::uint8_t> ExpandHrp(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// Regroups bits; when decoding (pad false) leftover bits must be fewer than
// `from_bits` and all zero, so that every byte string has one encoding.
Result<std::vector<std::uint8_t>> ConvertBits(const std::vector<std::uint8_t>& in, int from_bits,
                                              int to_bits, bool pad) {
  // Bits already written are never cleared from `acc`; they shift out of the unsigned word or are
  // masked off by `max`.
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t max = (1u << to_bits) - 1;
  std::vector<std::uint8_t> out;
  for (std::uint8_t v : in) {
    acc = (acc << from_bits) | v;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & max));
    }
  }
  // Encoding 0xff from 8 to 5 bits gives 31 and then 28, the last three bits padded with two
  // zeros. Decoding 31 28 gives 0xff back and leaves those two zero bits, which pass; 31 29 would
  // fail.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & max));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & max) != 0) {
    return Fail("invalid bech32 padding");
  }
  return out;
}

}  // namespace

Result<Bech32Data> DecodeBech32(std::string_view text) {
  bool lower = false;
  bool upper = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) return std::unexpected(Errorf("unexpected white space at position {}", i));
    if (c < 33 || c > 126) {
      return std::unexpected(Errorf("invalid character 0x{:02x} at position {}", c, i));
    }
    lower = lower || std::islower(c);
    upper = upper || std::isupper(c);
  }
  if (lower && upper) return Fail("mixed case");
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The last '1' is the separator, since the prefix may itself contain that digit.
  size_t sep = s.rfind('1');
  if (sep == std::string::npos) return Fail("separator '1' not found");
  if (sep == 0) return Fail("empty human-readable part");
  // This also keeps the later removal of the checksum characters from going below zero.
  if (s.size() - sep - 1 < kChecksumChars) return Fail("too short");

  Bech32Data result;
  result.hrp = s.substr(0, sep);
  std::vector<std::uint8_t> values = ExpandHrp(result.hrp);
  std::vector<std::uint8_t> five_bit;
  for (size_t i = sep + 1; i < s.size(); ++i) {
    size_t v = kCharset.find(s[i]);
    if (v == std::string_view::npos) {
      return std::unexpected(Errorf("invalid character '{}' at position {}", text[i], i));
    }
    values.push_back(static_cast<std::uint8_t>(v));
    five_bit.push_back(static_cast<std::uint8_t>(v));
  }
  // The checksum characters are still among `values` here; they were chosen to make the remainder
  // 1.
  if (Polymod(values) != 1) return Fail("invalid checksum");
  five_bit.resize(five_bit.size() - kChecksumChars);
  auto bytes = ConvertBits(five_bit, 5, 8, false);
  if (!bytes) return std::unexpected(bytes.error());
  result.data = std::move(*bytes);
  return result;
}

std::string EncodeBech32(std::string_view hrp, const std::vector<std::uint8_t>& data) {
  // The result can be dereferenced unchecked because padded conversion has no failing path.
  std::vector<std::uint8_t> five_bit = *ConvertBits(data, 8, 5, true);
  std::vector<std::uint8_t> values = ExpandHrp(hrp);
  values.insert(values.end(), five_bit.begin(), five_bit.end());
  // Six zeros hold the checksum's place, so that XORing the remainder with 1 gives the very bits
  // that make decoding end at 1.
  values.insert(values.end(), kChecksumChars, 0);
  std::uint32_t mod = Polymod(values) ^ 1;
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t v : five_bit) out.push_back(kCharset[v]);
  // Takes the 30 bits from the top, five at a time, with shifts of 25 down to 0.
  for (size_t i = 0; i < kChecksumChars; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

}  // namespace support::age
