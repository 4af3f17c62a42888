// Signature table and WHATWG MIME sniffing.
#include "lib/content_type.h"

#include <cstdint>

namespace collector {
namespace {

// Names a file's type from its leading bytes. DetectContentType asks SignatureType first, which
// walks the signature table and then a list of detector functions for formats that one fixed run
// of bytes cannot tell apart; the first non-empty answer wins. Only when both find nothing does
// SniffType run, and it always ends in an answer, text or binary at the least. Within the first
// stage an empty view means "no match, try the next". The returned views point at string literals,
// so they outlive the head.
bool StartsAt(std::string_view data, size_t offset, std::string_view magic) {
  return data.size() >= offset + magic.size() && data.substr(offset, magic.size()) == magic;
}

// Searches all of the view it is given; a caller that cares about position narrows the view first,
// as MatroskaType does.
bool Contains(std::string_view data, std::string_view needle) {
  return data.find(needle) != std::string_view::npos;
}

// Does no length check: the caller must have offset + 4 bytes, which MatchesMp4 ensures. The cast
// through unsigned char matters where char is signed, since a byte of 0x80 or more would otherwise
// be sign-extended and its ones would spoil the higher bytes. Bytes 00 00 00 18 give 24.
uint32_t BigEndian32(std::string_view data, size_t offset) {
  const auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  return b(offset) << 24 | b(offset + 1) << 16 | b(offset + 2) << 8 | b(offset + 3);
}

// A fixed run of bytes at a fixed offset that names one type.
struct Signature {
  // Zero except for tar, whose five-byte magic at 257 needs a head of at least 262 bytes to match.
  size_t offset;
  // Entries use the sv suffix so that the length counts embedded NULs. Built from a plain literal,
  // "\0asm" would become an empty view, and an empty magic matches every head.
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// Checked in order; longer and more specific signatures come before shorter
// ones that share their start.
constexpr Signature kSignatures[] = {
    // Images.
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "II*\0"sv, "image/tiff"},
    {0, "MM\0*"sv, "image/tiff"},
    {0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    {0, "\0\0\0\x0CjP  \r\n\x87\n"sv, "image/jp2"},
    {0, "\xFF\x0A"sv, "image/jxl"},
    {0, "\0\0\0\x0CJXL \r\n\x87\n"sv, "image/jxl"},
    {0, "\0\0\x01\0"sv, "image/vnd.microsoft.icon"},
    // Audio.
    {0, "ID3"sv, "audio/mpeg"},
    {0, "fLaC"sv, "audio/x-flac"},
    {0, "#!AMR"sv, "audio/amr"},
    {0, "MThd"sv, "audio/midi"},
    // Video.
    {0, "FLV\x01"sv, "video/x-flv"},
    {0, "\0\0\x01\xBA"sv, "video/mpeg"},
    {0, "\0\0\x01\xB3"sv, "video/mpeg"},
    {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv, "video/x-ms-wmv"},
    // Archives and compressed data.
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "BZh"sv, "application/x-bzip2"},
    {0,
     "\xFD"
     "7zXZ\0"sv,
     "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    {0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    {0, "\x04\x22\x4D\x18"sv, "application/x-lz4"},
    {0, "MSCF\0\0\0\0"sv, "application/vnd.ms-cab-compressed"},
    {0, "!<arch>\ndebian"sv, "application/vnd.debian.binary-package"},
    {0, "!<arch>\n"sv, "application/x-unix-archive"},
    {0, "\xED\xAB\xEE\xDB"sv, "application/x-rpm"},
    {257, "ustar"sv, "application/x-tar"},
    {0, "070701"sv, "application/x-cpio"},
    {0, "070702"sv, "application/x-cpio"},
    {0, "070707"sv, "application/x-cpio"},
    {0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    // Documents.
    {0, "%PDF-"sv, "application/pdf"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    {0, "{\\rtf"sv, "application/rtf"},
    {0, "%!PS"sv, "application/postscript"},
    // Fonts.
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\0\x01\0\0\0"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    {0, "ttcf"sv, "font/collection"},
    // Executables.
    {0,
     "\x7F"
     "ELF"sv,
     "application/x-executable"},
    {0, "dex\n"sv, "application/vnd.android.dex"},
    {0, "\0asm"sv, "application/wasm"},
    {0, "\xFE\xED\xFA\xCE"sv, "application/x-mach-binary"},
    {0, "\xFE\xED\xFA\xCF"sv, "application/x-mach-binary"},
    {0, "\xCE\xFA\xED\xFE"sv, "application/x-mach-binary"},
    {0, "\xCF\xFA\xED\xFE"sv, "application/x-mach-binary"},
    {0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
};

// RIFF containers name their kind at offset 8.
std::string_view RiffType(std::string_view head) {
  // Bytes 4 to 7 hold the chunk size, which differs from file to file, so only the name before it
  // and the kind after it are compared.
  if (!StartsAt(head, 0, "RIFF")) return {};
  if (StartsAt(head, 8, "WEBP")) return "image/webp";
  if (StartsAt(head, 8, "WAVE")) return "audio/x-wav";
  if (StartsAt(head, 8, "AVI ")) return "video/x-msvideo";
  // Another RIFF kind stays unnamed here and goes on to the remaining detectors and the sniffing.
  return {};
}

// ISO base media files (MP4, QuickTime, 3GPP, HEIF, AVIF) carry their major
// brand right after the leading "ftyp" box name.
std::string_view FtypType(std::string_view head) {
  // "ftyp" follows a four-byte box size, and the brand takes bytes 8 to 11, so 12 bytes are needed
  // to compare a whole brand.
  if (!StartsAt(head, 4, "ftyp") || head.size() < 12) return {};
  const std::string_view brand = head.substr(8, 4);
  struct Brand {
    std::string_view brand;
    std::string_view type;
  };
  // Brands are compared as full four-character strings, so the padding spaces in "qt  " are part
  // of the value.
  static constexpr Brand kBrands[] = {
      {"avif", "image/avif"},  {"avis", "image/avif"},      {"heic", "image/heic"},
      {"heix", "image/heic"},  {"heim", "image/heic"},      {"heis", "image/heic"},
      {"hevc", "image/heic"},  {"hevx", "image/heic"},      {"mif1", "image/heif"},
      {"msf1", "image/heif"},  {"qt  ", "video/quicktime"}, {"M4A ", "audio/mp4"},
      {"M4B ", "audio/mp4"},   {"M4V ", "video/x-m4v"},     {"3g2a", "video/3gpp2"},
      {"3g2b", "video/3gpp2"}, {"3g2c", "video/3gpp2"},     {"crx ", "image/x-canon-cr3"},
  };
  for (const Brand& b : kBrands) {
    if (brand == b.brand) return b.type;
  }
  // The fourth character of these brands varies, so a prefix is tested: "3gp4" and "3gp5" both end
  // up here.
  if (brand.starts_with("3gp") || brand.starts_with("3ge") || brand.starts_with("3gg")) {
    return "video/3gpp";
  }
  // An unlisted brand, such as "isom", counts as MP4, so a complete ftyp head always gets a type
  // from this function.
  return "video/mp4";
}

// Zip archives: a few container formats tell themselves apart by their first
// entries; otherwise it is a plain zip.
std::string_view ZipType(std::string_view head) {
  // An archive starts with a local file header, or with PK\x05\x06 when it has no entries.
  if (!StartsAt(head, 0, "PK\x03\x04") && !StartsAt(head, 0, "PK\x05\x06") &&
      !StartsAt(head, 0, "PK\x07\x08")) {
    return {};
  }
  // ODF and EPUB store an uncompressed "mimetype" entry first; its content
  // follows the 30-byte local header and the 8-byte name.
  if (StartsAt(head, 30, "mimetype")) {
    static constexpr std::string_view kStored[] = {
        "application/epub+zip",
        "application/vnd.oasis.opendocument.text",
        "application/vnd.oasis.opendocument.spreadsheet",
        "application/vnd.oasis.opendocument.presentation",
        "application/vnd.oasis.opendocument.graphics",
    };
    for (std::string_view type : kStored) {
      // A prefix test is needed because the stored text has no terminator; the next zip record
      // follows it directly. A type not listed falls through to the tests below.
      if (StartsAt(head, 38, type)) return type;
    }
  }
  // Entry names stand uncompressed in the zip headers, so a plain search finds them even when the
  // contents are compressed, though only for entries within the head. The package markers are
  // required first because a folder called "word/" may occur in any zip.
  if (Contains(head, "[Content_Types].xml") || Contains(head, "_rels/.rels")) {
    if (Contains(head, "word/")) {
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    }
    if (Contains(head, "xl/")) {
      return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    }
    if (Contains(head, "ppt/")) {
      return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    }
  }
  // Tested before the Java manifest because an Android package can hold META-INF/MANIFEST.MF as
  // well and would then be reported as a Java archive.
  if (Contains(head, "AndroidManifest.xml") || Contains(head, "classes.dex")) {
    return "application/vnd.android.package-archive";
  }
  if (Contains(head, "META-INF/MANIFEST.MF")) return "application/java-archive";
  return "application/zip";
}

// WebM and Matroska share the same four leading bytes and differ in the document type named in the
// header. The search stops at 64 bytes so that "webm" somewhere in later data does not count;
// substr shortens that by itself for a smaller head.
std::string_view MatroskaType(std::string_view head) {
  if (!StartsAt(head, 0, "\x1A\x45\xDF\xA3")) return {};
  return Contains(head.substr(0, 64), "webm") ? "video/webm" : "video/x-matroska";
}

// MPEG audio frames (no ID3 tag) and ADTS AAC: an 11-bit or 12-bit sync word.
std::string_view AudioFrameType(std::string_view head) {
  if (head.size() < 2 || static_cast<unsigned char>(head[0]) != 0xFF) return {};
  // The second byte is compared with listed values, not just tested for its sync bits: FF FE, the
  // UTF-16 little-endian mark, also starts with eleven one bits. It matches neither list and is
  // left to the sniffing.
  const unsigned char b1 = static_cast<unsigned char>(head[1]);
  if (b1 == 0xF1 || b1 == 0xF9) return "audio/aac";
  if (b1 == 0xFB || b1 == 0xF3 || b1 == 0xF2) return "audio/mpeg";
  return {};
}

std::string_view OggType(std::string_view head) {
  if (!StartsAt(head, 0, "OggS")) return {};
  // The first Ogg page normally has a 27-byte header and a one-byte segment table, so the codec's
  // own header starts at 28. Any other codec is reported as audio/ogg.
  if (StartsAt(head, 28, "OpusHead")) return "audio/opus";
  if (StartsAt(head, 28, "\x80theora")) return "video/ogg";
  return "audio/ogg";
}

// --- WHATWG MIME sniffing ---------------------------------------------------

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// The binary data bytes of the standard.
bool IsBinaryByte(unsigned char c) {
  // The gaps leave tab, line feed, form feed, carriage return and 0x1B as text. Bytes from 0x80 up
  // count as text too, so UTF-8 without a byte order mark is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Keeps a short tag from matching the start of a longer one: "<body>" fails against "<B" because
// 'o' follows, and matches "<BODY" instead.
bool IsTagTerminator(unsigned char c) {
  return c == ' ' || c == '>';
}

// An HTML pattern: the tag text compared without letter case, after leading
// white space, followed by a tag-terminating byte.
bool MatchesHtml(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the terminator read at the end. For "  <html>", i is 2 and the 6 bytes left
  // are just enough for "<HTML" plus '>'.
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(data[i + k]);
    // Only the data is upper-cased, so an entry of kHtmlTags written with small letters would
    // never match.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(data[i + tag.size()]));
}

// A masked pattern: (data & mask) == pattern, optionally after white space.
bool MatchesMasked(std::string_view data, std::string_view mask, std::string_view pattern,
                   bool skip_whitespace) {
  size_t i = 0;
  if (skip_whitespace) {
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < pattern.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k) {
    // The mask must be at least as long as the pattern, and the pattern must be zero wherever the
    // mask is, or the comparison can never succeed. A zero mask byte skips a position, such as the
    // size field in the RIFF patterns.
    if ((data[i + k] & mask[k]) != pattern[k]) return false;
  }
  return true;
}

bool MatchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = BigEndian32(data, 0);
  // The whole box has to lie within the data, which also keeps the loop below in bounds. A size of
  // 0 passes this test, but then the loop has nothing to visit and the answer is false.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Walks the four-byte brands, the major one at 8 and the compatible ones from 16. With a box
  // size of 24 it looks at 8, 16 and 20, so "isom" at 8 and "mp42" at 20 still give true.
  for (size_t st = 8; st + 3 <= box_size; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// The image, audio/video, font and archive patterns of the standard, in its order.
constexpr Masked kSniffPatterns[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"},
    {"\xFF\xFF"sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF"sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\0\0\x01\0"sv, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\0\0\x02\0"sv, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\0\0\0\0WEBPVP"sv, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "FORM\0\0\0\0AIFF"sv, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\0"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\0\0\0\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "RIFF\0\0\0\0AVI "sv, "video/avi"},
    {"\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "RIFF\0\0\0\0WAVE"sv, "audio/wave"},
};

// Kept apart from the first table because SniffType runs MatchesMp4, which no mask can express,
// between the two.
constexpr Masked kSniffLatePatterns[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\0\x01\0\0"sv, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\0"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\0asm"sv, "application/wasm"},
};

}  // namespace

std::string_view SignatureType(std::string_view head) {
  for (const Signature& s : kSignatures) {
    if (StartsAt(head, s.offset, s.magic)) return s.type;
  }
  using Detector = std::string_view (*)(std::string_view);
  // The table has already failed when these run. A new detector must return an empty view for a
  // head it does not know, or those after it are never asked.
  static constexpr Detector kDetectors[] = {RiffType,     FtypType,       ZipType,
                                            MatroskaType, AudioFrameType, OggType};
  for (Detector detect : kDetectors) {
    if (const std::string_view type = detect(head); !type.empty()) return type;
  }
  return {};
}

std::string_view SniffType(std::string_view head) {
  const std::string_view data = head.substr(0, 512);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtml(data, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is matched in lower case only and needs no terminator; leading
  // white space is allowed.
  if (MatchesMasked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) {
    return "text/xml; charset=utf-8";
  }
  for (const Masked& m : kSniffPatterns) {
    if (MatchesMasked(data, m.mask, m.pattern, false)) return m.type;
  }
  if (MatchesMp4(data)) return "video/mp4";
  for (const Masked& m : kSniffLatePatterns) {
    if (MatchesMasked(data, m.mask, m.pattern, false)) return m.type;
  }
  // One binary byte is enough to rule out text, but only within the first 512 bytes: a NUL at
  // offset 600 goes unseen.
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view DetectContentType(std::string_view head) {
  // Without this an empty file would pass through every test and come out of SniffType as plain
  // text.
  if (head.empty()) return {};
  // Signatures take precedence where both stages know a format, so gzip data is
  // "application/gzip", not the "application/x-gzip" of the sniffing table.
  if (const std::string_view type = SignatureType(head); !type.empty()) return type;
  return SniffType(head);
}

}  // namespace collector
