// UTF-8 <-> UTF-16, for the Windows calls that take and give wide strings.
//
// The conversion is strict both ways: bytes that are not UTF-8 (a stray
// continuation byte, an overlong form, a surrogate code point, a sequence cut
// short) and UTF-16 with an unpaired surrogate are refused with a kCorrupt
// error rather than replaced, because a replaced name would name another file.
#pragma once

#include <string>
#include <string_view>

#include "support/base/error.h"

namespace support {

// Utf16FromUtf8("été") is u"été". "<what> is not UTF-8".
Result<std::u16string> Utf16FromUtf8(std::string_view utf8, std::string_view what = "text");

// Utf8FromUtf16(u"été") is "été". "<what> is not UTF-16".
Result<std::string> Utf8FromUtf16(std::u16string_view utf16, std::string_view what = "text");

#ifdef _WIN32
// The same for wchar_t, which is UTF-16 on Windows.
Result<std::wstring> WideFromUtf8(std::string_view utf8, std::string_view what = "text");
Result<std::string> Utf8FromWide(std::wstring_view wide, std::string_view what = "text");
#endif

}  // namespace support
