// Content-type (MIME type) detection from the leading bytes of a file.
//
// Two stages: a table of file-type signatures (images, audio, video,
// archives, documents, fonts, executables) and, when no signature matches, the
// MIME sniffing algorithm of the WHATWG standard ("rules for identifying an
// unknown MIME type", without scriptable types) on the first 512 bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace collector {

// How many leading bytes DetectContentType looks at, at most. Callers hand
// over up to this many; fewer when the file is shorter.
inline constexpr size_t kContentHeadBytes = 4096;

// DetectContentType returns the MIME type for a file whose content starts with
// `head`. An empty `head` (an empty file) gives an empty type.
std::string_view DetectContentType(std::string_view head);

// SignatureType is the first stage alone: the type of a known signature, or
// empty when none matches.
std::string_view SignatureType(std::string_view head);

// SniffType is the second stage alone: the WHATWG algorithm on at most the
// first 512 bytes of `head`; never empty.
std::string_view SniffType(std::string_view head);

}  // namespace collector
