// Text made safe to stand in an HTML page, as element content or inside a
// quoted attribute value.
#pragma once

#include <string>
#include <string_view>

namespace support {

// HtmlEscape returns `text` with &, <, >, " and ' written as character
// references; C0 controls other than tab, line feed and carriage return, DEL
// and the C1 controls shown as visible "\xHH" or "\uHHHH" text (a page must
// not carry them raw); every byte that is not part of valid UTF-8 replaced by
// U+FFFD. The result is valid UTF-8 and cannot open or close an element.
std::string HtmlEscape(std::string_view text);

}  // namespace support
