// The start-up banner and the final prompt.
#include "driver/banner.h"

#include "support/console/console.h"
#include "support/console/input.h"

namespace tarnwick::driver {

namespace console = support::console;

namespace {

// Each line is exactly 52 characters wide.
constexpr const char* kLettering[6] = {
    R"(     _                              _      _        )",
    R"(    | |_ __ _ _ __ _ __ __      __ (_) ___| | __    )",
    R"(    | __/ _` | '__| '_ \\ \ /\ / / | |/ __| |/ /    )",
    R"(    | || (_| | |  | | | |\ V  V /  | | (__|   <     )",
    R"(     \__\__,_|_|  |_| |_| \_/\_/   |_|\___|_|\_\    )",
    R"(                                                    )",
};
// Paired with kLettering by index: row i takes colour i, so both arrays must keep the same length
// and order.
constexpr console::Color kLetteringColors[6] = {
    console::Color::kGreen,   console::Color::kYellow, console::Color::kRed,
    console::Color::kMagenta, console::Color::kBlue,   console::Color::kCyan,
};
constexpr const char* kTitle = "Quick forensic acquisition of Android phones";

}  // namespace

// Only builds the text. Run does the printing and leaves it out when -verify and -json are both
// given.
std::string Banner() {
  std::string out = "\n";
  for (int i = 0; i < 6; ++i) {
    // The tab and line break stay outside the styled text, so each row is coloured separately.
    out += "\t" + console::Styled(kLettering[i], kLetteringColors[i]) + "\n";
  }
  // The std::string is needed because a literal and a const char* cannot be joined with +.
  out += std::string("\t\ttarnwick - ") + kTitle + "\n";
  out += "\n";
  return out;
}

// The byte read is discarded, so any input ends the wait, not just Enter.
void systemPause() {
  console::WriteStdout("Press " +
                       console::Styled("Enter", console::Color::kGreen, console::Weight::kBold) +
                       " to finish ...\n");
  (void)console::ReadStdinByte();
}

}  // namespace tarnwick::driver
