// The start-up banner and the final prompt.
#pragma once

#include <string>

namespace tarnwick::driver {

// The banner text: a line break, six coloured lines of lettering (52
// characters each, tab-prefixed), the title line and an empty line.
std::string Banner();

// Prints "Press Enter to finish ..." (Enter in bold green) and waits for one
// byte on standard input; end of input or a read error returns at once.
void systemPause();

}  // namespace tarnwick::driver
