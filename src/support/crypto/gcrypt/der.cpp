// The strict DER reader of the libgcrypt backend.
#include "support/crypto/gcrypt/der.h"

#include <vector>

namespace support::crypto::der {

std::optional<std::uint8_t> Reader::PeekTag() const {
  if (in_.empty()) return std::nullopt;
  return static_cast<std::uint8_t>(in_[0]);
}

// Reads one element and moves past it. On failure the reader stays where it was, whether the input
// is cut short, the length is not DER or the tag is not the one asked for.
std::optional<Element> Reader::Next(std::optional<std::uint8_t> tag) {
  if (in_.size() < 2) return std::nullopt;
  const auto t = static_cast<std::uint8_t>(in_[0]);
  if ((t & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tags: none used here
  if (tag && t != *tag) return std::nullopt;
  size_t len = static_cast<std::uint8_t>(in_[1]);
  size_t header = 2;
  // The low seven bits count the length bytes that follow: 82 01 0A means two bytes, a length of
  // 266 and a header of 4. A count of 0 is BER's indefinite length, which DER forbids.
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in_.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<std::uint8_t>(in_[2 + i]);
    // DER: the shortest form, so no leading zero byte and no long form below 128.
    if (static_cast<std::uint8_t>(in_[2]) == 0 || len < 0x80) return std::nullopt;
    header += n;
  }
  // Compared by subtraction, which cannot wrap because the header is known to fit; adding the
  // length to the header could overflow a 32-bit size_t.
  if (len > in_.size() - header) return std::nullopt;
  Element e{t, in_.substr(0, header + len), in_.substr(header, len)};
  in_.remove_prefix(header + len);
  return e;
}

std::optional<std::string> OidText(std::string_view contents) {
  // A set top bit means that more bytes follow, so an OID ending in one is cut short.
  if (contents.empty() || (static_cast<std::uint8_t>(contents.back()) & 0x80)) return std::nullopt;
  std::string out;
  std::uint64_t value = 0;
  bool first = true;
  bool start = true;
  for (char ch : contents) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (start && c == 0x80) return std::nullopt;  // a non-minimal arc
    // Checked before the shift, so that an arc too large for 64 bits fails instead of wrapping.
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = value << 7 | (c & 0x7f);
    start = !(c & 0x80);
    if (c & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * top + second, where only top 2 allows a second arc
      // above 39: 42 gives 1.2, 85 gives 2.5 and 1079 gives 2.999.
      const std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  return out;
}

// The inverse of OidText. The text must be digits and dots, as nothing is checked; fewer than two
// arcs give an empty string.
std::string OidContents(std::string_view text) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  arcs.push_back(v);
  std::string out;
  auto put = [&](std::uint64_t a) {
    // Base 128, built from the last byte backwards, with the top bit set on all but the last: 840
    // becomes 86 48.
    std::string bytes(1, static_cast<char>(a & 0x7f));
    for (a >>= 7; a != 0; a >>= 7)
      bytes.insert(bytes.begin(), static_cast<char>(0x80 | (a & 0x7f)));
    out += bytes;
  };
  if (arcs.size() < 2) return out;
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

bool MinimalInteger(std::string_view c) {
  if (c.empty()) return false;
  if (c.size() == 1) return true;
  const auto b0 = static_cast<std::uint8_t>(c[0]);
  const auto b1 = static_cast<std::uint8_t>(c[1]);
  // The first byte is redundant when it only repeats the sign of the next: 00 7F and FF 80 are
  // refused, while 00 80 (128) and FF 7F (-129) need it.
  return !((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xff && (b1 & 0x80)));
}

// Gives the magnitude without its sign byte: 00 80 becomes 80. Zero becomes an empty view, which
// EncodeUnsignedInteger turns back into a single zero byte.
std::optional<std::string_view> UnsignedInteger(std::string_view c) {
  if (!MinimalInteger(c) || (static_cast<std::uint8_t>(c[0]) & 0x80)) return std::nullopt;
  while (c.size() > 1 && c[0] == '\0') c.remove_prefix(1);
  if (c.size() == 1 && c[0] == '\0') return std::string_view{};
  return c;
}

std::string IntegerDecimal(std::string_view c) {
  std::vector<std::uint8_t> mag(c.begin(), c.end());
  const bool negative = !mag.empty() && (mag[0] & 0x80);
  if (negative) {  // two's complement: invert and add one
    for (auto& b : mag) b = static_cast<std::uint8_t>(~b);
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  std::string digits;
  // Long division by ten over the bytes, one digit a round from the right: 01 00 leaves 25
  // remainder 6, then 2 remainder 5, then 0 remainder 2, giving 256. Empty contents give "0".
  for (;;) {
    bool zero = true;
    unsigned rem = 0;
    for (auto& b : mag) {
      const unsigned cur = rem << 8 | b;
      b = static_cast<std::uint8_t>(cur / 10);
      rem = cur % 10;
      if (b != 0) zero = false;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rem));
    if (zero) break;
  }
  return negative ? "-" + digits : digits;
}

long IntegerLong(std::string_view c) {
  // One byte less than a long holds can never overflow it: 3 bytes where long has 4, 7 where it
  // has 8. Empty, negative and longer values give -1.
  if (c.empty() || c.size() > sizeof(long) - 1 || (static_cast<std::uint8_t>(c[0]) & 0x80)) {
    return -1;
  }
  long v = 0;
  for (char ch : c) v = v << 8 | static_cast<std::uint8_t>(ch);
  return v;
}

// The first byte of a BIT STRING counts the unused bits at its end; only 0 means whole bytes,
// which follow it.
std::optional<std::string_view> OctetAlignedBits(std::string_view c) {
  if (c.empty() || c[0] != '\0') return std::nullopt;
  return c.substr(1);
}

std::string Encode(std::uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    // The length's bytes, highest first and without leading zeros: 300 is written as 82 01 2C.
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  out += contents;
  return out;
}

std::string EncodeUnsignedInteger(std::string_view magnitude) {
  std::string c(magnitude);
  // The zero byte keeps a magnitude with its top bit set from reading as negative. The magnitude
  // must come without leading zeros for the result to be minimal.
  if (c.empty() || (static_cast<std::uint8_t>(c[0]) & 0x80)) c.insert(c.begin(), '\0');
  return Encode(kInteger, c);
}

}  // namespace support::crypto::der
