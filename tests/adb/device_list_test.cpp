// Serials read from `adb devices` output.
#include <gtest/gtest.h>

#include "adb/device_list.h"

namespace tarnwick::adb {
namespace {

// Pins how serials are read from the device table: the heading line is skipped, and a later line
// counts only if a tab splits it into exactly two fields.
TEST(ParseDevices, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> serials;
  } cases[] = {
      {"one device", "List of devices attached\n3C291FDJH009TX\tdevice\n\n", {"3C291FDJH009TX"}},
      {"states kept apart", "List of devices attached\nA\tunauthorized\nB\toffline\n", {"A", "B"}},
      {"nothing attached", "List of devices attached\n\n", {}},
      {"no output", "", {}},
      {"a serial on the heading line", "A\tdevice\n", {}},
      {"long form has no tab", "List of devices attached\nA   device usb:1-1 model:X\n", {}},
      {"three fields", "List of devices attached\nA\tdevice\textra\n", {}},
      {"white space around the serial", "List of devices attached\n A \t device\r\n", {"A"}},
      {"notices among the lines", "List of devices attached\n* daemon started\nA\tdevice\n", {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state does not filter, so unauthorized and offline phones are listed too. Blanks around
    // a serial go: " A \t device\r\n" gives "A".
    EXPECT_EQ(ParseDevices(c.output), c.serials);
  }
}

}  // namespace
}  // namespace tarnwick::adb
