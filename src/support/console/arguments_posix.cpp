/*
 * Keeps main's own argc and argv pointers, so storage_ stays null.
 */
#include "support/console/arguments.h"

namespace support::console {

struct Arguments::Storage {};

Arguments::Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}

Arguments::~Arguments() = default;

}  // namespace support::console
