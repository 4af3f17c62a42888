// The names that Windows does not take as they are written: reserved device
// names, and names that it changes before use. Plain text tests, the same on
// every system, so that both builds can check them.
#pragma once

#include <string>
#include <string_view>

namespace support {

// IsWindowsDeviceName reports whether the path element `element` names a
// reserved device on Windows: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, COM
// and LPT with a superscript 1, 2 or 3, CONIN$ and CONOUT$, in any letter
// case, with or without an extension and with blanks before it ("nul.txt",
// "Com1 ", "lpt9.log.gz").
bool IsWindowsDeviceName(std::string_view element);

// EndsInDotOrSpace reports whether the path element `element` ends in a dot
// or a space, which Windows drops ("a." and "a " both name "a"); "." and ".."
// are elements of their own and do not.
bool EndsInDotOrSpace(std::string_view element);

// WhyNotWindowsPath tells why the host path `path` (slash and backslash both
// separators) would not reach the file it names on Windows, or gives the
// empty text when it would:
//   "names a device path" for "\\.\...", "\\?\..." and the same with slashes;
//   "holds a colon outside a drive letter" for an alternate data stream
//   ("a:b") or any other colon but that of a leading "X:";
//   "names a Windows device" when an element is a reserved device name;
//   "has a name that ends in a dot or a space" when an element does.
std::string WhyNotWindowsPath(std::string_view path);

}  // namespace support
