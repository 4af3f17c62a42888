// Text quoting helpers: "%q"-style quoting for messages, and one-word quoting for a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Quote returns `text` in double quotes with backslash escapes: \" and \\,
// the short escapes \a \b \f \n \r \t \v, other control and non-printable
// characters as \xHH (below U+0080) or \uHHHH, and every byte that is not part
// of valid UTF-8 as \xHH. Printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// Whether EscapeControls keeps tab and line feed (text of several lines) or
// escapes them too (text that must stay on one line).
enum class LineBreaks { kKept, kEscaped };

// EscapeControls returns `text` with every character that could steer a
// terminal shown as a visible escape: C0 controls (tab and line feed only
// with LineBreaks::kEscaped) and DEL as \xHH; the C1 controls U+0080..U+009F
// as \uHHHH; and every byte that is not part of valid UTF-8 as \xHH (an
// 8-bit terminal would read a stray 0x9B as CSI). Everything else,
// backslashes included, is unchanged. The logger and the progress line both
// show outside text through it, so the two escape alike.
std::string EscapeControls(std::string_view text, LineBreaks breaks = LineBreaks::kKept);

// ShellQuote returns `word` as one word for a POSIX shell: enclosed in single
// quotes, every embedded single quote written as '\''.
std::string ShellQuote(std::string_view word);

}  // namespace support
