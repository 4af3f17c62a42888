// Re-encoding of non-minimal DER INTEGERs.
#include "apk/der_repair.h"

#include <cstdint>

namespace tarnwick::apk {

namespace {

constexpr int kMaxDepth = 64;

void PutLength(std::string& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
    return;
  }
  char bytes[8];
  int n = 0;
  for (size_t v = len; v > 0; v >>= 8) bytes[n++] = static_cast<char>(v & 0xff);
  out.push_back(static_cast<char>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

// Appends the repaired form of the elements in `in` to `out`. Returns false
// when `in` is not a sequence of definite-length elements.
bool Repair(std::string_view in, std::string& out, int depth, bool& changed) {
  if (depth > kMaxDepth) return false;
  while (!in.empty()) {
    if (in.size() < 2) return false;
    auto tag = static_cast<uint8_t>(in[0]);
    if ((tag & 0x1f) == 0x1f) return false;  // multi-byte tags do not occur in certificates
    size_t len = static_cast<uint8_t>(in[1]);
    size_t header = 2;
    if (len & 0x80) {
      size_t n = len & 0x7f;
      if (n == 0 || n > 4 || in.size() < 2 + n) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(in[2 + i]);
      header += n;
    }
    if (len > in.size() - header) return false;
    std::string_view body = in.substr(header, len);
    in.remove_prefix(header + len);
    out.push_back(static_cast<char>(tag));
    if (tag & 0x20) {
      std::string inner;
      if (!Repair(body, inner, depth + 1, changed)) return false;
      PutLength(out, inner.size());
      out += inner;
      continue;
    }
    if (tag == 0x02) {
      // A leading 0x00 before a byte below 0x80, or 0xff before one from
      // 0x80, only repeats the sign.
      while (body.size() > 1 &&
             ((body[0] == 0 && !(static_cast<uint8_t>(body[1]) & 0x80)) ||
              (static_cast<uint8_t>(body[0]) == 0xff && (static_cast<uint8_t>(body[1]) & 0x80)))) {
        body.remove_prefix(1);
        changed = true;
      }
    }
    PutLength(out, body.size());
    out += body;
  }
  return true;
}

}  // namespace

std::optional<std::string> RepairDerIntegers(std::string_view der) {
  std::string out;
  out.reserve(der.size());
  bool changed = false;
  if (!Repair(der, out, 0, changed) || !changed) return std::nullopt;
  return out;
}

}  // namespace tarnwick::apk
