// A small reader of Android's binary XML for AndroidManifest.xml.
#include "apk/android_manifest.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apk/bytes.h"

namespace tarnwick::apk {

using support::Errorf;
using support::Fail;
using support::Result;
using support::Status;

namespace {

constexpr uint16_t kChunkStringPool = 0x0001;
constexpr uint16_t kChunkXml = 0x0003;
constexpr uint16_t kChunkStartElement = 0x0102;
constexpr uint16_t kChunkEndElement = 0x0103;
constexpr uint16_t kChunkResourceMap = 0x0180;
constexpr uint32_t kNoIndex = 0xffffffff;
constexpr uint32_t kMinSdkVersionAttr = 0x0101020c;
constexpr uint32_t kTargetSandboxVersionAttr = 0x0101054c;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeIntDec = 0x10;
constexpr uint8_t kTypeIntHex = 0x11;

struct Chunk {
  uint16_t type;
  std::string_view header;    // including the 8-byte common header
  std::string_view contents;  // after the header
};

// Reads the next chunk. A chunk whose header or body does not fit is taken as
// the end of the data, as the platform ignores such a last chunk.
Result<std::optional<Chunk>> NextChunk(std::string_view data, size_t& pos) {
  if (data.size() - pos < 8) {
    pos = data.size();
    return std::nullopt;
  }
  uint16_t type = LoadU16(data, pos);
  uint16_t header_size = LoadU16(data, pos + 2);
  uint64_t chunk_size = LoadU32(data, pos + 4);
  if (chunk_size > data.size() - pos) {
    pos = data.size();
    return std::nullopt;
  }
  if (header_size < 8)
    return std::unexpected(Errorf("malformed chunk: header too short: {} bytes", header_size));
  if (header_size > chunk_size) {
    return std::unexpected(
        Errorf("malformed chunk: header too long: {} bytes. Chunk size: {} bytes", header_size,
               chunk_size));
  }
  Chunk c{type, data.substr(pos, header_size),
          data.substr(pos + header_size, chunk_size - header_size)};
  pos += chunk_size;
  return c;
}

// Appends code point `cp` to `out` in UTF-8.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Reads a UTF-8 pool string: two lengths, UTF-16 units (skipped) then UTF-8
// bytes, each one byte or two big-endian bytes with the top bit set; then
// the bytes and a NUL. Fails when the string runs out of the pool or lacks
// its NUL.
Result<std::string> ReadUtf8String(ByteReader& r) {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto b = r.U8();
    if (!b) return std::unexpected(b.error());
    size_t len = *b;
    if (len & 0x80) {
      auto b2 = r.U8();
      if (!b2) return std::unexpected(b2.error());
      len = (len & 0x7f) << 8 | *b2;
    }
    if (i == 1) {
      auto bytes = r.Bytes(len);
      auto nul = r.U8();
      if (!bytes || !nul) return Fail("string out of bounds");
      if (*nul != 0) return Fail("UTF-8 encoded form of string not NULL terminated");
      out.assign(*bytes);
    }
  }
  return out;
}

// Reads a UTF-16 pool string: its length in units (one 16-bit word, or two
// with the top bit set), the units and a NUL unit, and returns it as UTF-8;
// a lone surrogate becomes U+FFFD. Fails when the string runs out of the
// pool or lacks its NUL.
Result<std::string> ReadUtf16String(ByteReader& r) {
  auto u = r.U16();
  if (!u) return std::unexpected(u.error());
  size_t len = *u;
  if (len & 0x8000) {
    auto u2 = r.U16();
    if (!u2) return std::unexpected(u2.error());
    len = (len & 0x7fff) << 16 | *u2;
  }
  if (len > r.remaining() / 2) return Fail("string out of bounds");
  std::string_view units = *r.Bytes(len * 2);
  auto nul = r.U16();
  if (!nul) return Fail("string out of bounds");
  if (*nul != 0) return Fail("UTF-16 encoded form of string not NULL terminated");
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    uint32_t cu = LoadU16(units, i * 2);
    if (cu >= 0xd800 && cu < 0xdc00 && i + 1 < len) {
      uint32_t lo = LoadU16(units, i * 2 + 2);
      if (lo >= 0xdc00 && lo < 0xe000) {
        AppendUtf8(out, 0x10000 + ((cu - 0xd800) << 10) + (lo - 0xdc00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, cu >= 0xd800 && cu < 0xe000 ? 0xfffd : cu);
  }
  return out;
}

class StringPool {
 public:
  static Result<StringPool> Parse(const Chunk& c) {
    if (c.header.size() < 28) {
      return std::unexpected(
          Errorf("XML chunk's header too short. Required at least 20 bytes. Available: {} bytes",
                 c.header.size() - 8));
    }
    StringPool p;
    p.count_ = LoadU32(c.header, 8);
    uint32_t style_count = LoadU32(c.header, 12);
    uint32_t flags = LoadU32(c.header, 16);
    uint64_t strings_start = LoadU32(c.header, 20);
    uint64_t styles_start = LoadU32(c.header, 24);
    if (p.count_ > 0x7fffffff || style_count > 0x7fffffff) return Fail("string pool too large");
    p.utf8_ = (flags & 0x100) != 0;
    p.contents_ = c.contents;
    if (p.count_ > 0) {
      uint64_t begin = strings_start - std::min<uint64_t>(strings_start, c.header.size());
      if (strings_start < c.header.size()) return Fail("string pool strings offset out of bounds");
      uint64_t end = c.contents.size();
      if (style_count > 0) {
        if (styles_start < strings_start) {
          return std::unexpected(
              Errorf("styles offset ({}) < strings offset ({})", styles_start, strings_start));
        }
        end = styles_start - c.header.size();
      }
      if (begin > end || end > c.contents.size())
        return Fail("string pool strings section out of bounds");
      p.strings_ = c.contents.substr(begin, end - begin);
    }
    return p;
  }

  Result<std::string> Get(uint64_t index) const {
    if (index >= count_) return std::unexpected(Errorf("unsupported string index: {}", index));
    if (index * 4 + 4 > contents_.size()) return Fail("string offset table out of bounds");
    uint64_t at = LoadU32(contents_, index * 4);
    if (at >= strings_.size())
      return std::unexpected(Errorf("offset of string idx {} out of bounds: {}", index, at));
    ByteReader r(strings_.substr(at));
    return utf8_ ? ReadUtf8String(r) : ReadUtf16String(r);
  }

 private:
  uint32_t count_ = 0;
  bool utf8_ = false;
  std::string_view contents_;
  std::string_view strings_;
};

struct Attribute {
  uint32_t resource_id;
  uint8_t type;
  uint32_t data;
};

struct Element {
  std::string name;
  bool has_namespace;
  int depth;
  std::vector<Attribute> attributes;
};

// Walks the start elements of the XML chunk in document order.
class XmlWalker {
 public:
  static Result<XmlWalker> Open(std::string_view file) {
    size_t pos = 0;
    while (pos < file.size()) {
      auto c = NextChunk(file, pos);
      if (!c) return std::unexpected(c.error());
      if (!*c) break;
      if ((*c)->type == kChunkXml) return XmlWalker((*c)->contents);
    }
    return Fail("no XML chunk in file");
  }

  // String `index` of the pool (valid once an element was returned).
  Result<std::string> String(uint32_t index) const { return pool_->Get(index); }

  // The next start element, or nullopt at the end of the document.
  Result<std::optional<Element>> Next() {
    if (ended_element_) {
      --depth_;
      ended_element_ = false;
    }
    while (pos_ < xml_.size()) {
      auto c = NextChunk(xml_, pos_);
      if (!c) return std::unexpected(c.error());
      if (!*c) break;
      const Chunk& chunk = **c;
      switch (chunk.type) {
        case kChunkStringPool: {
          if (pool_) return Fail("multiple string pools not supported");
          auto p = StringPool::Parse(chunk);
          if (!p) return std::unexpected(p.error());
          pool_ = std::move(*p);
          break;
        }
        case kChunkResourceMap:
          if (have_map_) return Fail("multiple resource maps not supported");
          have_map_ = true;
          resource_map_ = chunk.contents;
          break;
        case kChunkStartElement:
          return StartElement(chunk.contents);
        case kChunkEndElement:
          if (!pool_) return Fail("named element encountered before string pool");
          if (chunk.contents.size() < 8) return Fail("end element chunk too short");
          ended_element_ = true;
          break;
        default:
          break;  // other chunk types carry nothing the verifier needs
      }
    }
    return std::nullopt;
  }

 private:
  explicit XmlWalker(std::string_view xml) : xml_(xml) {}

  Result<std::optional<Element>> StartElement(std::string_view c) {
    if (!pool_) return Fail("named element encountered before string pool");
    if (c.size() < 20) {
      return std::unexpected(Errorf(
          "start element chunk too short. Need at least 20 bytes. Available: {} bytes", c.size()));
    }
    uint32_t ns = LoadU32(c, 0);
    uint32_t name_index = LoadU32(c, 4);
    uint64_t attr_start = LoadU16(c, 8);
    uint64_t attr_size = LoadU16(c, 10);
    uint64_t attr_count = LoadU16(c, 12);
    if (attr_start > c.size() || attr_start + attr_count * attr_size > c.size()) {
      return Fail("attributes out of bounds");
    }
    Element e;
    auto name = pool_->Get(name_index);
    if (!name) return std::unexpected(name.error());
    e.name = std::move(*name);
    e.has_namespace = ns != kNoIndex;
    if (e.has_namespace) {
      auto n = pool_->Get(ns);
      if (!n) return std::unexpected(n.error());
      e.has_namespace = !n->empty();
    }
    e.depth = ++depth_;
    for (uint64_t i = 0; i < attr_count; ++i) {
      std::string_view a = c.substr(attr_start + i * attr_size, attr_size);
      // ns ‖ name ‖ raw value ‖ uint16 size ‖ uint8 0 ‖ uint8 type ‖ uint32 data
      if (a.size() < 20) return Fail("attribute record too short");
      uint32_t attr_name = LoadU32(a, 4);
      uint32_t id = 0;
      if (have_map_ && attr_name < resource_map_.size() / 4)
        id = LoadU32(resource_map_, attr_name * 4);
      e.attributes.push_back({id, static_cast<uint8_t>(a[15]), LoadU32(a, 16)});
    }
    return e;
  }

  std::string_view xml_;
  size_t pos_ = 0;
  std::optional<StringPool> pool_;
  bool have_map_ = false;
  std::string_view resource_map_;
  int depth_ = 0;
  bool ended_element_ = false;
};

// Release codenames by first letter and the API level of the release before
// them, as the platform's verifier tables them.
constexpr std::pair<char, int> kCodenames[] = {
    {'C', 2},  {'D', 3},  {'E', 4},  {'F', 7},  {'G', 8},  {'H', 10}, {'I', 13},
    {'J', 15}, {'K', 18}, {'L', 20}, {'M', 22}, {'N', 23}, {'O', 25},
};

Result<int> MinSdkForCodename(std::string_view codename) {
  char first = codename.empty() ? ' ' : codename[0];
  if (first < 'A' || first > 'Z') {
    return std::unexpected(
        Errorf("unsupported codename in AndroidManifest.xml's minSdkVersion: \"{}\"", codename));
  }
  int closest = 1;  // before the first known codename
  for (auto [letter, level] : kCodenames) {
    if (letter > first) break;
    closest = level;
  }
  return closest + 1;
}

}  // namespace

Result<int> MinSdkVersionFromManifest(std::string_view xml) {
  auto wrap = [](const support::Error& e) {
    return std::unexpected(
        support::Wrapf(e,
                       "unable to determine APK's minimum supported Android platform version: "
                       "malformed binary resource: AndroidManifest.xml: {}",
                       e));
  };
  auto walker = XmlWalker::Open(xml);
  if (!walker) return wrap(walker.error());
  int result = 1;
  // Each iteration consumes at least one chunk of 8 or more bytes, so the loop ends.
  for (;;) {
    auto e = walker->Next();
    if (!e) return wrap(e.error());
    if (!*e) break;
    const Element& el = **e;
    if (el.depth != 2 || el.name != "uses-sdk" || el.has_namespace) continue;
    int min_sdk = 1;
    for (const Attribute& a : el.attributes) {
      if (a.resource_id != kMinSdkVersionAttr) continue;
      if (a.type == kTypeIntDec || a.type == kTypeIntHex) {
        min_sdk = static_cast<int32_t>(a.data);
      } else if (a.type == kTypeString) {
        // A codename: the APK targets a platform still in development.
        auto codename = walker->String(a.data);
        if (!codename) return wrap(codename.error());
        auto level = MinSdkForCodename(*codename);
        if (!level) return std::unexpected(level.error());
        min_sdk = *level;
      } else {
        return Fail(
            "unable to determine APK's minimum supported Android: unsupported value type in "
            "AndroidManifest.xml's minSdkVersion. Only integer values supported.");
      }
      break;
    }
    result = std::max(result, min_sdk);
  }
  return result;
}

int TargetSandboxVersionFromManifest(std::string_view xml) {
  auto walker = XmlWalker::Open(xml);
  if (!walker) return 1;
  for (;;) {
    auto e = walker->Next();
    if (!e || !*e) return 1;
    if ((*e)->name != "manifest") continue;
    for (const Attribute& a : (*e)->attributes) {
      if (a.resource_id != kTargetSandboxVersionAttr) continue;
      if (a.type == kTypeIntDec || a.type == kTypeIntHex) {
        return static_cast<int32_t>(a.data);
      }
      return 1;
    }
  }
}

}  // namespace tarnwick::apk
